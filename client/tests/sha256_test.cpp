/*
 * Tests the streaming Sha256 hasher, HashFile and the two block compression functions. In-memory
 * digests are checked against standard vectors and against every way of splitting the input across
 * Update calls. HashFile is checked on files of boundary sizes against both the sha256sum tool and
 * the in-memory hasher, and its failures are checked on a missing path and on a directory. The
 * file tests write under the directory named by the PADLOOM_TEST_ROOT environment variable.
 */
#include "client/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "client/sha256_blocks.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

// Hashes the whole buffer in one Update; the other tests use its result as the digest to match.
std::string HexOf(std::string_view data) {
  Sha256 hash;
  hash.Update(data.data(), data.size());
  return hash.Hex();
}

// Gives the same bytes for the same seed, since mt19937 is fully specified; each 32-bit output is
// cut down to one char.
std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 engine(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(engine());
  return data;
}

// Runs sha256sum through a shell with the path in single quotes and keeps the first 64 characters
// of its output, which are the hex digest before the file name. If popen fails the result is
// empty, so the comparison fails.
std::string Sha256sumOf(const fs::path& file) {
  const std::string command = "sha256sum '" + file.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::array<char, 65> hex{};
  const size_t got = std::fread(hex.data(), 1, 64, pipe);
  pclose(pipe);
  return std::string(hex.data(), got);
}

// The 56-byte input leaves no room in its block for the 0x80 byte and the 8-byte length (56 + 9 =
// 65 > 64), so its padding goes into a second block.
TEST(Sha256Test, StandardVectors) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Only the input size is printed on failure, so the million-byte case does not flood the output.
  for (const auto& [input, digest] : cases) EXPECT_EQ(HexOf(input), digest) << input.size();
}

// 328 bytes is five full blocks plus 8 bytes. The first piece takes every length from 0 to 328,
// the second takes lengths around one block, and the third takes the rest.
TEST(Sha256Test, ChunkedInputGivesTheSameDigestAtEverySplit) {
  const std::string data = RandomBytes(328, 7);
  const std::string whole = HexOf(data);
  for (size_t first = 0; first <= data.size(); ++first) {
    for (const size_t second : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}}) {
      // Skips the pairs that would run past the data, which would make the third length underflow.
      if (first + second > data.size()) continue;
      Sha256 hash;
      hash.Update(data.data(), first);
      hash.Update(data.data() + first, second);
      hash.Update(data.data() + first + second, data.size() - first - second);
      ASSERT_EQ(hash.Hex(), whole) << first << "+" << second;
    }
  }
  Sha256 pieces;
  size_t at = 0;
  // 1 + 63 + 64 + 200 = 328, so the pieces cover the data exactly; the first two end exactly on
  // the first block boundary.
  for (const size_t size : {1, 63, 64, 200}) {
    pieces.Update(data.data() + at, size);
    at += size;
  }
  EXPECT_EQ(pieces.Hex(), whole);
  // An empty piece, even one without any bytes behind it, adds nothing.
  Sha256 empty;
  empty.Update(nullptr, 0);
  empty.Update(data.data(), 5);
  empty.Update(nullptr, 0);
  empty.Update(data.data() + 5, data.size() - 5);
  EXPECT_EQ(empty.Hex(), whole);
}

TEST(Sha256Test, HashFileAgreesWithSha256sum) {
  const fs::path dir = fs::path(std::getenv("PADLOOM_TEST_ROOT")) / "sha";
  fs::create_directories(dir);
  // 55 and 56 straddle the largest input whose padding fits in one block (55 + 9 = 64), and 119
  // and 120 do the same for two blocks. The next three sizes sit around 64 KiB, and the last is 5
  // MiB plus 13 bytes, which ends partway through a block.
  const size_t sizes[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 65535, 65536, 65537, (5 << 20) + 13};
  for (const size_t size : sizes) {
    const fs::path file = dir / ("f" + std::to_string(size));
    // Seeding with the size gives each file different but repeatable contents.
    const std::string data = RandomBytes(size, static_cast<uint32_t>(size));
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
    const Result<std::string> hashed = HashFile(file);
    ASSERT_TRUE(hashed.ok()) << hashed.error().ToString();
    EXPECT_EQ(hashed.value(), Sha256sumOf(file)) << size;
    EXPECT_EQ(hashed.value(), HexOf(data)) << size;
  }
}

TEST(Sha256Test, HashFileRefusesWhatItCannotRead) {
  const fs::path dir = fs::path(std::getenv("PADLOOM_TEST_ROOT")) / "sha-bad";
  fs::create_directories(dir);
  // A missing path and a directory must both fail with the same Io kind and message.
  for (const fs::path& path : {dir / "missing", dir}) {
    const Result<std::string> result = HashFile(path);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ErrorKind::Io);
    EXPECT_EQ(result.error().message, "cannot open file for hashing");
  }
}

}  // namespace
}  // namespace kelvara

namespace kelvara::sha256_blocks {
namespace {

TEST(Sha256BlocksTest, HardwareAndPortableCompressionAgree) {
  const CompressFunction hardware = HardwareCompress();
  // A null result means no hardware path is available, so the test skips instead of failing.
  if (hardware == nullptr) GTEST_SKIP() << "this processor has no SHA extensions";
  for (size_t blocks = 1; blocks <= 9; ++blocks) {
    const std::string data = RandomBytes(64 * blocks, static_cast<uint32_t>(blocks));
    // Both arrays start from the same arbitrary state rather than the SHA-256 initial values, so
    // only the compression steps are compared. The loop runs from one to nine blocks to cover
    // multi-block calls.
    uint32_t portable[8] = {1, 2, 3, 4, 5, 6, 7, 0xFFFFFFFF};
    uint32_t fast[8] = {1, 2, 3, 4, 5, 6, 7, 0xFFFFFFFF};
    CompressPortable(portable, reinterpret_cast<const uint8_t*>(data.data()), blocks);
    hardware(fast, reinterpret_cast<const uint8_t*>(data.data()), blocks);
    EXPECT_TRUE(std::equal(portable, portable + 8, fast)) << blocks;
  }
}

}  // namespace
}  // namespace kelvara::sha256_blocks
