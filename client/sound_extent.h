#pragma once
// What part of a file is the sound: which container it is and where that container ends. The player's
// decoder and the upload of local files share these walks, so that what is judged playable and what is
// sent are the same bytes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvara {

// A file or a block of memory read a large block at a time, so that a walk over many small headers
// costs few reads. No read starts once `stop` (may be null) is raised.
class SoundReader {
 public:
  // Copies up to `count` bytes at `offset` into `destination`: how many, fewer only at the end or when
  // reading fails.
  using ReadAt = std::function<size_t(uint64_t offset, void* destination, size_t count)>;

  SoundReader(uint64_t size, ReadAt read, const std::atomic<bool>* stop = nullptr);

  uint64_t size() const { return size_; }
  // The `count` bytes at `offset` (at most kBlockBytes), or null when they are not all there, a read
  // failed or a stop was asked for.
  const uint8_t* At(uint64_t offset, size_t count);
  // Up to `count` bytes at `offset` straight into `destination`, past the block: how many.
  size_t Read(uint64_t offset, void* destination, size_t count);
  // Whether a stop was asked for or a read came up short of the file's size: what was read since says
  // nothing of the file.
  bool Interrupted() const;

  static constexpr size_t kBlockBytes = 64 * 1024;

 private:
  uint64_t size_;
  ReadAt read_;
  const std::atomic<bool>* stop_;
  std::vector<uint8_t> block_;
  uint64_t start_ = 0;
  size_t held_ = 0;
  bool failed_ = false;
};

// One MPEG audio frame header, as far as telling a real stream from other data needs it.
struct MpegFrameHeader {
  int version = 0;  // 0: MPEG 2.5, 2: MPEG 2, 3: MPEG 1
  int layer = 0;    // 1: Layer III, 2: Layer II, 3: Layer I
  int rateIndex = 0;
  bool mono = false;
  bool padded = false;
  uint64_t length = 0;  // bytes of the whole frame

  bool SameStreamAs(const MpegFrameHeader& other) const {
    return version == other.version && layer == other.layer && rateIndex == other.rateIndex && mono == other.mono;
  }
};

// The header at `p` (4 bytes); none for other data, reserved values and the free bit rate, which gives
// no frame length to check the next header against.
std::optional<MpegFrameHeader> ReadMpegFrameHeader(const uint8_t* p);

struct MpegStreamStart {
  uint64_t offset = 0;  // of the first frame
  MpegFrameHeader firstFrame;
};

// Where the MPEG audio stream begins when the source holds one: after at most 64 stacked ID3v2 tags and
// the zero padding some writers leave behind them, several consecutive frames of one stream, each where
// the one before ends (or two up to the end of a very short stream, or before an ID3v1 tag).
std::optional<MpegStreamStart> FindMpegStream(SoundReader& reader);

// The container of a sound and the bytes it spans from the start of the file.
struct SoundExtent {
  std::string contentType;  // "audio/wav", "audio/aiff", "audio/flac", "audio/ogg" or "audio/mpeg"
  uint64_t bytes = 0;
};

// What the file's container is and where it ends: a RIFF, RIFX, RF64, Wave64 or AIFF form's stated size
// (never short of its audio chunk), the end of an Ogg stream's last page or of a FLAC stream's last
// frame, the end of an MPEG stream's frames and of the ID3v2, APEv2 and ID3v1 tags that follow them. A container that does not
// say where it ends spans the whole file. None for what no decoder here reads (an Ogg stream must hold
// Vorbis), or when a read failed or a stop was asked for.
std::optional<SoundExtent> FindSoundExtent(SoundReader& reader);

}  // namespace kelvara
