// Any path the service could send: validation and resolution never crash, and a resolved path always
// lies strictly inside its folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/path_safety.h"

namespace {

namespace fs = std::filesystem;

// One temporary root holds target/sub; the static keeps the same target folder for every run, so a
// path can name a directory that exists.
const fs::path& Root() {
  static const fs::path root = [] {
    char pattern[] = "/tmp/padloom-path-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) std::abort();
    fs::create_directories(fs::path(made) / "target" / "sub");
    return fs::path(made) / "target";
  }();
  return root;
}

// A failure passes; a success must lie strictly below the root, so the root itself (empty or ".")
// and anything that climbs out through ".." abort.
void CheckInside(const kelvara::Result<fs::path>& resolved) {
  if (!resolved.ok()) return;
  const fs::path rel = resolved.value().lexically_relative(Root());
  if (rel.empty() || rel == "." || *rel.begin() == "..") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Raw input goes to ResolveUnder before any validation, so unvalidated text must also resolve
  // inside the root or fail.
  CheckInside(kelvara::ResolveUnder(Root(), input));
  const kelvara::Result<std::string> cleaned = kelvara::ValidateRelativePath(input);
  if (!cleaned.ok()) return 0;
  const std::string& path = cleaned.value();
  if (path.empty() || path.front() == '/' || path.back() == '/' || path.find('\\') != std::string::npos ||
      path.find("//") != std::string::npos) {
    std::abort();
  }
  // Checks each '/'-separated segment: none may be "." or ".." or longer than kMaxNameBytes; after
  // the last segment, start becomes size()+1 and the loop ends.
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = std::string_view(path).substr(start, end - start);
    if (segment == "." || segment == ".." || segment.size() > kelvara::kMaxNameBytes) std::abort();
    start = end + 1;
  }
  const kelvara::Result<fs::path> resolved = kelvara::ResolveUnder(Root(), path);
  // A path that passed validation must also resolve.
  if (!resolved.ok()) std::abort();
  CheckInside(resolved);
  return 0;
}
