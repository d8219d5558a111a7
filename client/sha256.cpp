/*
 * Computes SHA-256 digests. Update gathers bytes into a 64-byte buffer and passes each full block,
 * or runs of whole blocks taken straight from the input, to Compress. Compress applies the block
 * function chosen once per process to the eight state words. Final pads the tail, compresses the
 * last one or two blocks and reads the state out as big-endian bytes, and Hex formats that as
 * text. Final changes the state, so an instance gives one digest.
 */
#include "client/sha256.h"

#include <cstring>
#include <fstream>
#include <vector>

#include "client/sha256_blocks.h"

namespace kelvara {
namespace {

constexpr std::array<uint32_t, 8> kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Called here only with shifts of 2 to 25, so neither shift reaches 32.
constexpr uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

uint32_t LoadBigEndian(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

namespace sha256_blocks {

const uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Each block expands its sixteen big-endian words into a 64-word schedule, runs 64 rounds on a
// copy of the state and adds the result back; all sums wrap modulo 2^32.
void CompressPortable(uint32_t* state, const uint8_t* blocks, size_t count) {
  for (; count > 0; --count, blocks += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = LoadBigEndian(blocks + 4 * i);
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t s1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
      const uint32_t choice = (e & f) ^ (~e & g);
      const uint32_t t1 = h + s1 + choice + kRoundConstants[i] + w[i];
      const uint32_t s0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
      const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      const uint32_t t2 = s0 + majority;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

}  // namespace sha256_blocks

Sha256::Sha256() : state_(kInitialState) {}

void Sha256::Compress(const uint8_t* blocks, size_t count) {
  // The static is set on the first call, so processor detection runs once.
  static const sha256_blocks::CompressFunction compress = sha256_blocks::BestCompress();
  compress(state_.data(), blocks, count);
}

void Sha256::Update(const void* data, size_t size) {
  // Nothing to add; the pointer may then be null, which memcpy must never see.
  if (size == 0) return;
  auto input = static_cast<const uint8_t*>(data);
  total_ += size;
  // A partly filled buffer is topped up first so bytes stay in order: with 60 buffered and 10
  // arriving, 4 complete the block, which is compressed, and 6 go on to the steps below.
  if (buffered_ > 0) {
    const size_t take = std::min<size_t>(size, 64 - buffered_);
    std::memcpy(block_.data() + buffered_, input, take);
    buffered_ += take;
    input += take;
    size -= take;
    if (buffered_ < 64) return;
    Compress(block_.data(), 1);
    buffered_ = 0;
  }
  // Whole blocks go straight from the input and the remainder, under 64 bytes, is buffered, so
  // buffered_ stays below 64 between calls.
  const size_t whole = size / 64;
  if (whole > 0) Compress(input, whole);
  input += whole * 64;
  size -= whole * 64;
  if (size > 0) std::memcpy(block_.data(), input, size);
  buffered_ = size;
}

Sha256::Digest Sha256::Final() {
  const uint64_t bits = total_ * 8;
  block_[buffered_++] = 0x80;
  // The last 8 bytes of a block hold the length, so the marker must end by byte 56: with 55 bytes
  // buffered one block suffices, while with 56 or more a zero-filled extra block is compressed
  // first.
  if (buffered_ > 56) {
    std::memset(block_.data() + buffered_, 0, 64 - buffered_);
    Compress(block_.data(), 1);
    buffered_ = 0;
  }
  std::memset(block_.data() + buffered_, 0, 56 - buffered_);
  // The message length in bits, most significant byte first.
  for (int i = 0; i < 8; ++i) block_[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  Compress(block_.data(), 1);
  buffered_ = 0;
  Digest digest;
  for (size_t i = 0; i < 8; ++i) {
    for (size_t j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state_[i] >> (24 - 8 * j));
  }
  return digest;
}

std::string Sha256::Hex() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  // Calls Final, so Hex uses up the instance just as Final does.
  for (const uint8_t byte : Final()) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

Result<std::string> HashFile(const std::filesystem::path& path) {
  // Only regular files: a FIFO or device would block or never end.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return Error(ErrorKind::Io, "cannot open file for hashing");
  }
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return Error(ErrorKind::Io, "cannot open file for hashing");
  Sha256 hash;
  std::vector<char> buffer(65536);
  // The last read stops short and ends the loop, but gcount still counts the bytes it did read.
  while (file) {
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize got = file.gcount();
    if (got > 0) hash.Update(buffer.data(), static_cast<size_t>(got));
  }
  // Reaching the end sets eof and fail; bad marks a read error.
  if (file.bad()) return Error(ErrorKind::Io, "read error while hashing");
  return hash.Hex();
}

}  // namespace kelvara
