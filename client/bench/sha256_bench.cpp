// SHA-256 throughput on a 256 MiB buffer, side by side with sha256sum over the same bytes in one run.
// Verifying a download should never cost more than reading it.
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "client/sha256.h"

namespace {

constexpr size_t kSize = size_t{256} << 20;

double MiBPerSecond(std::chrono::steady_clock::duration elapsed) {
  return static_cast<double>(kSize >> 20) / std::chrono::duration<double>(elapsed).count();
}

}  // namespace

int main() {
  std::vector<char> data(kSize);
  std::mt19937_64 engine(42);
  for (size_t i = 0; i + 8 <= kSize; i += 8) {
    const uint64_t word = engine();
    std::memcpy(data.data() + i, &word, 8);
  }

  const auto start = std::chrono::steady_clock::now();
  kelvara::Sha256 hash;
  hash.Update(data.data(), data.size());
  const std::string ours = hash.Hex();
  const double oursSpeed = MiBPerSecond(std::chrono::steady_clock::now() - start);

  const std::filesystem::path file = std::filesystem::temp_directory_path() / "padloom-sha256-bench.bin";
  std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(kSize));
  const std::string command = "sha256sum '" + file.string() + "'";
  const auto toolStart = std::chrono::steady_clock::now();
  FILE* pipe = popen(command.c_str(), "r");
  char theirs[65] = {};
  const size_t got = pipe != nullptr ? std::fread(theirs, 1, 64, pipe) : 0;
  if (pipe != nullptr) pclose(pipe);
  const double toolSpeed = MiBPerSecond(std::chrono::steady_clock::now() - toolStart);
  std::filesystem::remove(file);

  std::printf("Sha256     %8.0f MiB/s  %s\n", oursSpeed, ours.c_str());
  std::printf("sha256sum  %8.0f MiB/s  %.*s\n", toolSpeed, static_cast<int>(got), theirs);
  const bool same = ours == std::string(theirs, got);
  std::printf("%s, %s\n", same ? "digests agree" : "DIGESTS DIFFER",
              oursSpeed >= toolSpeed ? "target met" : "slower than sha256sum");
  return same ? 0 : 1;
}
