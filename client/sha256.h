#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "client/error.h"

namespace kelvara {

// FIPS 180-4 SHA-256 over a stream of bytes. One instance hashes one input: Final pads in place.
class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;

  Sha256();
  void Update(const void* data, size_t size);
  Digest Final();
  std::string Hex();

 private:
  void Compress(const uint8_t* blocks, size_t count);

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> block_{};
  uint64_t buffered_ = 0;
  uint64_t total_ = 0;
};

// The lower-case hexadecimal SHA-256 of a file's bytes.
Result<std::string> HashFile(const std::filesystem::path& path);

}  // namespace kelvara
