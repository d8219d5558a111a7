// Any library state file: reading never crashes, what was read saves and reads back the same, and a new
// target's folder is always clean, outside the meta folder and apart from every recorded folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "client/library.h"
#include "client/path_safety.h"

namespace {

namespace fs = std::filesystem;
using kelvara::Library;
using kelvara::TargetState;

// Makes one temporary library root with its .kelvara folder on first use; the static keeps that
// root for every later run in the process, so each input overwrites the same state file.
const fs::path& Root() {
  static const fs::path root = [] {
    char pattern[] = "/tmp/padloom-library-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) std::abort();
    fs::create_directories(fs::path(made) / ".kelvara");
    return fs::path(made);
  }();
  return root;
}

// Field-by-field equality of two target states over type, id, title, slug, entitlement, folder,
// files, completeness and sync time.
bool Same(const TargetState& a, const TargetState& b) {
  return a.type == b.type && a.id == b.id && a.title == b.title && a.slug == b.slug &&
         a.entitlementId == b.entitlementId && a.folder == b.folder && a.files == b.files &&
         a.complete == b.complete && a.syncedAt == b.syncedAt;
}

// A folder must come back unchanged from ValidateRelativePath, its first segment must not be the
// meta folder in any ASCII case, and it must differ, ignoring case, from every folder already
// recorded.
void CheckFolder(const Library& library, const std::string& folder) {
  const kelvara::Result<std::string> clean = kelvara::ValidateRelativePath(folder);
  if (!clean.ok() || clean.value() != folder) std::abort();
  const std::string lower = kelvara::AsciiLower(folder);
  if (lower.substr(0, lower.find('/')) == kelvara::kLibraryMetaFolder) std::abort();
  for (const auto& [key, state] : library.targets) {
    if (kelvara::AsciiLower(state.folder) == lower) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream file(Root() / ".kelvara/state.json", std::ios::binary | std::ios::trunc);
    file.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  Library library(Root(), "https://api.kelvara.test");
  // State the library refuses to load is not a failure, but any state it did load must save.
  if (!library.LoadState().ok()) return 0;
  if (!library.SaveState().ok()) std::abort();
  Library reread(Root(), "https://api.kelvara.test");
  if (!reread.LoadState().ok() || reread.targets.size() != library.targets.size()) std::abort();
  for (const auto& [key, state] : library.targets) {
    const auto other = reread.targets.find(key);
    if (other == reread.targets.end() || !Same(state, other->second)) std::abort();
  }
  // Up to 96 input bytes become the title passed to FolderFor, once for a pack and once where they
  // also serve as an asset's id.
  const std::string title(input.substr(0, 96));
  CheckFolder(library, library.FolderFor({kelvara::TargetType::Pack, "pk_fuzz"}, title, "slug", ""));
  CheckFolder(library, library.FolderFor({kelvara::TargetType::Asset, title}, title, "", title));
  return 0;
}
