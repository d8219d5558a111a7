#include "client/sound_extent.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace kelvara {
namespace {

constexpr size_t kMinSoundBytes = 12;

bool HasMagic(const uint8_t* p, const char* magic) { return std::memcmp(p, magic, std::strlen(magic)) == 0; }

uint32_t LittleEndian32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t LittleEndian64(const uint8_t* p) {
  return uint64_t{LittleEndian32(p)} | (uint64_t{LittleEndian32(p + 4)} << 32);
}

uint64_t SyncSafe28(const uint8_t* p) {
  return (uint64_t{p[0]} << 21) | (uint64_t{p[1]} << 14) | (uint64_t{p[2]} << 7) | uint64_t{p[3]};
}

// RIFF, RIFX, RF64 and AIFF: the form's stated end. A writer that left the size unknown (0 or all ones,
// as streaming writers do) or stated one short of the audio chunk does not cut the sound: the audio
// chunk's end counts then. Never past the file.
uint64_t ChunkedFormEnd(SoundReader& reader, uint64_t stated, bool bigEndian, const char* audioChunk) {
  const uint64_t size = reader.size();
  constexpr uint64_t kFormHeader = 12;
  constexpr uint64_t kChunkHeader = 8;
  if (stated <= kFormHeader) return size;
  uint64_t audioEnd = 0;
  for (uint64_t at = kFormHeader; at + kChunkHeader <= size;) {
    const uint8_t* chunk = reader.At(at, kChunkHeader);
    if (chunk == nullptr) return size;
    const uint32_t body = bigEndian ? BigEndian32(chunk + 4) : LittleEndian32(chunk + 4);
    if (HasMagic(chunk, audioChunk)) {
      // An audio chunk of unknown length runs to the end of the file.
      audioEnd = body == 0 || body == UINT32_MAX ? size : at + kChunkHeader + body;
      break;
    }
    at += kChunkHeader + body + (body & 1);
  }
  return std::min(size, std::max(stated, audioEnd));
}

uint64_t RiffEnd(SoundReader& reader, const uint8_t* head) {
  const bool bigEndian = HasMagic(head, "RIFX");
  const uint32_t body = bigEndian ? BigEndian32(head + 4) : LittleEndian32(head + 4);
  if (body == 0 || body == UINT32_MAX) return reader.size();
  return ChunkedFormEnd(reader, uint64_t{body} + 8, bigEndian, "data");
}

// RF64 states its size in the "ds64" chunk that must come first.
uint64_t Rf64End(SoundReader& reader, const uint8_t* head) {
  if (LittleEndian32(head + 4) != UINT32_MAX) return RiffEnd(reader, head);
  const uint8_t* ds64 = reader.At(12, 16);
  if (ds64 == nullptr || !HasMagic(ds64, "ds64")) return reader.size();
  const uint64_t body = LittleEndian64(ds64 + 8);
  if (body == 0 || body >= reader.size()) return reader.size();
  return std::max<uint64_t>(std::min(body + 8, reader.size()), 12);
}

// Wave64 states the whole file's size, its own 24-byte header included.
uint64_t Wave64End(SoundReader& reader) {
  const uint8_t* header = reader.At(16, 8);
  if (header == nullptr) return reader.size();
  const uint64_t whole = LittleEndian64(header);
  return whole < 24 ? reader.size() : std::min(whole, reader.size());
}

// Pages one after the other up to the first byte that begins none. A page cut short by the end of the
// file is kept.
uint64_t OggEnd(SoundReader& reader) {
  constexpr size_t kPageHeader = 27;
  const uint64_t size = reader.size();
  uint64_t at = 0;
  while (at < size) {
    const uint8_t* page = reader.At(at, kPageHeader);
    if (page == nullptr || !HasMagic(page, "OggS") || page[4] != 0) break;
    const size_t segments = page[26];
    const uint8_t* lacing = reader.At(at + kPageHeader, segments);
    if (lacing == nullptr) return size;
    uint64_t body = 0;
    for (size_t i = 0; i < segments; ++i) body += lacing[i];
    at += kPageHeader + segments + body;
  }
  return std::min(at, size);
}

bool IsOggVorbis(SoundReader& reader) {
  constexpr size_t kPageHeader = 27;
  const uint8_t* page = reader.At(0, kPageHeader);
  // Ogg has one version: libogg reads no page of another.
  if (page == nullptr || page[4] != 0) return false;
  const uint8_t* packet = reader.At(kPageHeader + page[26], 7);
  return packet != nullptr && HasMagic(packet, "\x01vorbis");
}

// FLAC frame headers and their checks.
uint8_t Crc8(const uint8_t* p, size_t count) {
  uint8_t crc = 0;
  for (size_t i = 0; i < count; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

constexpr std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) != 0 ? (crc << 1) ^ 0x8005 : crc << 1;
    table[i] = static_cast<uint16_t>(crc);
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCrc16Table = MakeCrc16Table();

// Whether a FLAC frame header of the stream's blocking strategy begins at `at`, its CRC-8 correct.
bool IsFlacFrameHeader(SoundReader& reader, uint64_t at, uint8_t syncByte) {
  constexpr size_t kLongestHeader = 16;
  const size_t available = static_cast<size_t>(std::min<uint64_t>(kLongestHeader, reader.size() - at));
  if (available < 6) return false;
  const uint8_t* p = reader.At(at, available);
  if (p == nullptr || p[0] != 0xFF || p[1] != syncByte) return false;
  const int blockCode = p[2] >> 4;
  const int rateCode = p[2] & 0x0F;
  const int channelCode = p[3] >> 4;
  if (blockCode == 0 || rateCode == 15 || channelCode > 10 || (p[3] & 1) != 0) return false;
  // The frame or sample number, coded as in UTF-8.
  size_t length = 4;
  const uint8_t lead = p[length];
  int more = 0;
  if ((lead & 0x80) == 0) {
    more = 0;
  } else if ((lead & 0xE0) == 0xC0) {
    more = 1;
  } else if ((lead & 0xF0) == 0xE0) {
    more = 2;
  } else if ((lead & 0xF8) == 0xF0) {
    more = 3;
  } else if ((lead & 0xFC) == 0xF8) {
    more = 4;
  } else if ((lead & 0xFE) == 0xFC) {
    more = 5;
  } else if (lead == 0xFE) {
    more = 6;
  } else {
    return false;
  }
  ++length;
  for (int i = 0; i < more; ++i, ++length) {
    if (length >= available || (p[length] & 0xC0) != 0x80) return false;
  }
  if (blockCode == 6) length += 1;
  if (blockCode == 7) length += 2;
  if (rateCode == 12) length += 1;
  if (rateCode == 13 || rateCode == 14) length += 2;
  return length < available && Crc8(p, length) == p[length];
}

// After the metadata blocks, frames one after the other. A frame ends where the CRC-16 over it comes to
// zero and the next frame's header or the end of the file follows. The last frame, followed by other
// bytes, ends at the last such point within the stream's largest frame; without one the rest is kept.
uint64_t FlacEnd(SoundReader& reader) {
  constexpr size_t kBlockHeader = 4;
  constexpr size_t kStreamInfo = 34;
  // 65535 samples of 8 channels of 32 bits, uncompressed, with room for the headers.
  constexpr uint64_t kLongestFrame = uint64_t{4} << 20;
  constexpr uint64_t kShortestFrame = 10;
  const uint64_t size = reader.size();
  uint64_t at = 4;
  uint64_t longestFrame = kLongestFrame;
  for (bool last = false; !last;) {
    const uint8_t* block = reader.At(at, kBlockHeader);
    if (block == nullptr) return size;
    last = (block[0] & 0x80) != 0;
    const uint64_t body = (uint64_t{block[1]} << 16) | (uint64_t{block[2]} << 8) | block[3];
    if ((block[0] & 0x7F) == 0 && body >= kStreamInfo) {
      const uint8_t* info = reader.At(at + kBlockHeader, kStreamInfo);
      if (info == nullptr) return size;
      const uint64_t stated = (uint64_t{info[7]} << 16) | (uint64_t{info[8]} << 8) | info[9];
      if (stated != 0) longestFrame = std::min(stated, kLongestFrame);
    }
    at += kBlockHeader + body;
    if (at >= size) return size;
  }
  const uint8_t* first = reader.At(at, 2);
  if (first == nullptr || first[0] != 0xFF || (first[1] & 0xFE) != 0xF8) return size;
  const uint8_t syncByte = first[1];
  if (!IsFlacFrameHeader(reader, at, syncByte)) return size;

  std::vector<uint8_t> piece(SoundReader::kBlockBytes);
  uint64_t frameStart = at;
  uint64_t lastZero = 0;
  uint16_t crc = 0;
  for (uint64_t pieceStart = at; pieceStart < size;) {
    const size_t got = reader.Read(pieceStart, piece.data(), static_cast<size_t>(std::min<uint64_t>(piece.size(), size - pieceStart)));
    if (got == 0) return size;
    for (size_t i = 0; i < got; ++i) {
      crc = static_cast<uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ piece[i]) & 0xFF]);
      const uint64_t end = pieceStart + i + 1;
      if (end - frameStart > longestFrame) return lastZero != 0 ? lastZero : size;
      if (crc != 0 || end - frameStart < kShortestFrame) continue;
      if (end == size) return size;
      if (IsFlacFrameHeader(reader, end, syncByte)) {
        frameStart = end;
        lastZero = 0;
      } else {
        lastZero = end;
      }
    }
    pieceStart += got;
  }
  return lastZero != 0 ? lastZero : size;
}

// The end of an MPEG stream: frames of one stream, each where the one before ends, then the ID3v1 tag
// or an appended ID3v2 tag that may follow them. Damage between frames is passed over when a frame of
// the same stream follows within a short distance, as the decoder resynchronises there.
uint64_t MpegEnd(SoundReader& reader, const MpegStreamStart& start) {
  constexpr uint64_t kResyncWindow = 4096;
  constexpr uint64_t kId3v1Bytes = 128;
  const uint64_t size = reader.size();
  const auto frameAt = [&](uint64_t offset) -> std::optional<MpegFrameHeader> {
    const uint8_t* bytes = reader.At(offset, 4);
    if (bytes == nullptr) return std::nullopt;
    std::optional<MpegFrameHeader> header = ReadMpegFrameHeader(bytes);
    if (!header || !header->SameStreamAs(start.firstFrame)) return std::nullopt;
    return header;
  };
  // Two frames of the stream in a row from `offset` (or one that reaches the end): no chance match.
  const auto streamGoesOnAt = [&](uint64_t offset) {
    const std::optional<MpegFrameHeader> one = frameAt(offset);
    if (!one) return false;
    return one->length >= size - offset || frameAt(offset + one->length).has_value();
  };
  // The end of an ID3v2 tag at `offset`, or `offset` when none begins there.
  const auto afterId3v2 = [&](uint64_t offset) {
    const uint8_t* tag = reader.At(offset, 10);
    if (tag == nullptr || !HasMagic(tag, "ID3") || ((tag[6] | tag[7] | tag[8] | tag[9]) & 0x80) != 0) return offset;
    return offset + 10 + SyncSafe28(tag + 6) + ((tag[5] & 0x10) != 0 ? 10 : 0);
  };
  uint64_t at = start.offset;
  while (at < size) {
    if (const std::optional<MpegFrameHeader> frame = frameAt(at)) {
      if (frame->length >= size - at) return size;
      at += frame->length;
      continue;
    }
    // Files joined one after the other: the next one's tag and frames are kept, as the decoder may play on.
    if (const uint64_t after = afterId3v2(at); after != at && after < size && streamGoesOnAt(after)) {
      at = after;
      continue;
    }
    const uint64_t searchEnd = std::min(size, at + kResyncWindow);
    uint64_t next = at + 1;
    while (next < searchEnd && !streamGoesOnAt(next)) ++next;
    if (next >= searchEnd) break;
    at = next;
  }
  // Writers append an ID3v2 tag, an APEv2 tag and an ID3v1 tag, each at most once, in that order.
  constexpr size_t kApeHeader = 32;
  constexpr uint32_t kApeIsHeader = uint32_t{1} << 29;
  if (at >= size) return size;
  at = afterId3v2(at);
  if (at >= size) return size;
  // An APEv2 tag that begins with its header: the size it states counts its items and its footer.
  if (const uint8_t* tag = reader.At(at, kApeHeader);
      tag != nullptr && HasMagic(tag, "APETAGEX") && (LittleEndian32(tag + 20) & kApeIsHeader) != 0) {
    at += kApeHeader + LittleEndian32(tag + 12);
    if (at >= size) return size;
  }
  if (const uint8_t* tag = reader.At(at, 3); tag != nullptr && HasMagic(tag, "TAG")) {
    return std::min(size, at + kId3v1Bytes);
  }
  return at;
}

}  // namespace

SoundReader::SoundReader(uint64_t size, ReadAt read, const std::atomic<bool>* stop)
    : size_(size), read_(std::move(read)), stop_(stop), block_(kBlockBytes) {}

const uint8_t* SoundReader::At(uint64_t offset, size_t count) {
  if (offset >= size_ || count > size_ - offset) return nullptr;
  if (offset < start_ || offset - start_ + count > held_) {
    if (count > kBlockBytes || (stop_ != nullptr && stop_->load(std::memory_order_relaxed))) return nullptr;
    start_ = offset;
    const auto wanted = static_cast<size_t>(std::min<uint64_t>(block_.size(), size_ - offset));
    held_ = read_(offset, block_.data(), wanted);
    failed_ = failed_ || held_ < wanted;
    if (count > held_) return nullptr;
  }
  return block_.data() + (offset - start_);
}

size_t SoundReader::Read(uint64_t offset, void* destination, size_t count) {
  if (offset >= size_ || (stop_ != nullptr && stop_->load(std::memory_order_relaxed))) return 0;
  const auto wanted = static_cast<size_t>(std::min<uint64_t>(count, size_ - offset));
  const size_t got = read_(offset, destination, wanted);
  failed_ = failed_ || got < wanted;
  return got;
}

bool SoundReader::Interrupted() const {
  return failed_ || (stop_ != nullptr && stop_->load(std::memory_order_relaxed));
}

std::optional<MpegFrameHeader> ReadMpegFrameHeader(const uint8_t* p) {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return std::nullopt;
  MpegFrameHeader header;
  header.version = (p[1] >> 3) & 3;
  header.layer = (p[1] >> 1) & 3;
  const int bitrateIndex = p[2] >> 4;
  header.rateIndex = (p[2] >> 2) & 3;
  const int padding = (p[2] >> 1) & 1;
  header.padded = padding != 0;
  header.mono = (p[3] >> 6) == 3;
  if (header.version == 1 || header.layer == 0 || bitrateIndex == 0 || bitrateIndex == 15 || header.rateIndex == 3 ||
      (p[3] & 3) == 2) {
    return std::nullopt;
  }
  static constexpr int kKbps[5][15] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG 1 Layer I
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG 1 Layer II
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG 1 Layer III
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG 2 and 2.5 Layer I
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG 2 and 2.5 Layers II, III
  };
  static constexpr int kRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  const bool mpeg1 = header.version == 3;
  const int table = mpeg1 ? 3 - header.layer : (header.layer == 3 ? 3 : 4);
  const int64_t bitsPerSecond = int64_t{1000} * kKbps[table][bitrateIndex];
  const int64_t rate = kRates[header.version][header.rateIndex];
  int64_t bytes = 0;
  if (header.layer == 3) {
    bytes = (12 * bitsPerSecond / rate + padding) * 4;
  } else if (header.layer == 2 || mpeg1) {
    bytes = 144 * bitsPerSecond / rate + padding;
  } else {
    bytes = 72 * bitsPerSecond / rate + padding;
  }
  header.length = static_cast<uint64_t>(bytes);
  return header;
}

std::optional<MpegStreamStart> FindMpegStream(SoundReader& reader) {
  // Writers stack a tag or two; a source of more is not looked through.
  constexpr int kMaxTags = 64;
  constexpr uint64_t kMaxPadding = 64 * 1024;
  constexpr int kFramesToTrust = 3;
  constexpr int kFramesToPlay = 2;  // the decoder gives nothing of a lone frame
  constexpr size_t kTagHeader = 10;
  const uint64_t size = reader.size();
  uint64_t at = 0;
  for (int tags = 0;; ++tags) {
    const uint8_t* tag = reader.At(at, kTagHeader);
    if (tag == nullptr || !HasMagic(tag, "ID3")) break;
    if (tags == kMaxTags || ((tag[6] | tag[7] | tag[8] | tag[9]) & 0x80) != 0) return std::nullopt;
    const uint64_t whole = kTagHeader + SyncSafe28(tag + 6) + ((tag[5] & 0x10) != 0 ? kTagHeader : 0);
    if (whole >= size - at) return std::nullopt;
    at += whole;
  }
  for (const uint64_t end = std::min(size, at + kMaxPadding); at < end;) {
    const uint8_t* byte = reader.At(at, 1);
    if (byte == nullptr || *byte != 0) break;
    ++at;
  }

  std::optional<MpegStreamStart> start;
  int frames = 0;
  while (frames < kFramesToTrust) {
    const uint8_t* bytes = reader.At(at, 4);
    if (bytes == nullptr) break;
    const std::optional<MpegFrameHeader> header = ReadMpegFrameHeader(bytes);
    if (!header || (start && !header->SameStreamAs(start->firstFrame))) break;
    if (!start) start = MpegStreamStart{at, *header};
    ++frames;
    // A short stream whose last frame reaches the end.
    if (header->length >= size - at) return frames >= kFramesToPlay ? start : std::nullopt;
    at += header->length;
  }
  if (frames >= kFramesToTrust) return start;
  // A stream of one or two frames followed only by a trailing ID3v1 tag or a few stray bytes.
  const uint8_t* trailer = size - at < 4 ? nullptr : reader.At(at, 3);
  if (frames >= kFramesToPlay && (size - at < 4 || (trailer != nullptr && HasMagic(trailer, "TAG")))) return start;
  return std::nullopt;
}

std::optional<SoundExtent> FindSoundExtent(SoundReader& reader) {
  if (reader.size() < kMinSoundBytes) return std::nullopt;
  const uint8_t* at = reader.At(0, kMinSoundBytes);
  if (at == nullptr) return std::nullopt;
  uint8_t head[kMinSoundBytes];
  std::memcpy(head, at, sizeof head);
  std::optional<SoundExtent> found;
  if ((HasMagic(head, "RIFF") || HasMagic(head, "RIFX")) && HasMagic(head + 8, "WAVE")) {
    found = SoundExtent{"audio/wav", RiffEnd(reader, head)};
  } else if (HasMagic(head, "RF64") && HasMagic(head + 8, "WAVE")) {
    found = SoundExtent{"audio/wav", Rf64End(reader, head)};
  } else if (HasMagic(head, "riff")) {
    found = SoundExtent{"audio/wav", Wave64End(reader)};
  } else if (HasMagic(head, "FORM") && (HasMagic(head + 8, "AIFF") || HasMagic(head + 8, "AIFC"))) {
    found = SoundExtent{"audio/aiff", ChunkedFormEnd(reader, uint64_t{BigEndian32(head + 4)} + 8, true, "SSND")};
  } else if (HasMagic(head, "fLaC")) {
    found = SoundExtent{"audio/flac", FlacEnd(reader)};
  } else if (HasMagic(head, "OggS")) {
    if (IsOggVorbis(reader)) found = SoundExtent{"audio/ogg", OggEnd(reader)};
  } else if (!HasMagic(head, "RIFF") && !HasMagic(head, "RIFX") && !HasMagic(head, "RF64") && !HasMagic(head, "FORM")) {
    if (const std::optional<MpegStreamStart> start = FindMpegStream(reader)) {
      found = SoundExtent{"audio/mpeg", MpegEnd(reader, *start)};
    }
  }
  // A walk that a stop or a failed read ended says nothing of the file.
  if (reader.Interrupted() || (found && found->bytes == 0)) return std::nullopt;
  return found;
}

}  // namespace kelvara
