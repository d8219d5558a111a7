#include "client/library.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "client/client.h"
#include "client/json_access.h"
#include "client/library_platform.h"
#include "client/part_file.h"
#include "client/path_safety.h"
#include "client/text.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kStateFile = "state.json";
// A state lists a few hundred bytes per file it knows: this is several hundred thousand files.
constexpr size_t kMaxStateFileBytes = size_t{64} << 20;
constexpr std::string_view kSoundsFolder = "Sounds";
// Name limits of SanitizeName, which a folder name with a suffix must keep as well.
constexpr size_t kMaxNameUtf16Units = 150;

Error BadState(std::string message) { return Error(ErrorKind::Parse, std::move(message), "bad_state"); }

bool IsVersionOne(const json& version) {
  if (version.is_number_unsigned()) return version.get<uint64_t>() == 1;
  if (version.is_number_integer()) return version.get<int64_t>() == 1;
  if (version.is_number_float()) return SaturatingInt64(version.get<double>()) == 1;
  return false;
}

std::optional<TargetState> TargetFromJson(const std::string& key, const json& member) {
  const json* type = FindMember(member, "type");
  const json* id = FindMember(member, "id");
  const json* folder = FindMember(member, "folder");
  if (type == nullptr || !type->is_string() || id == nullptr || !id->is_string() || folder == nullptr ||
      !folder->is_string()) {
    return std::nullopt;
  }
  const std::string& typeName = type->get_ref<const std::string&>();
  const std::string& idText = id->get_ref<const std::string&>();
  if ((typeName != "pack" && typeName != "asset") || idText.empty() || key != typeName + ":" + idText) {
    return std::nullopt;
  }
  TargetState state;
  state.type = TargetTypeFromName(typeName);
  state.id = idText;
  state.title = GetString(member, "title", "");
  state.slug = GetString(member, "slug", "");
  state.entitlementId = GetString(member, "entitlement_id", "");
  state.folder = folder->get_ref<const std::string&>();
  for (const auto& [path, hash] : ObjectOrEmpty(member, "files").items()) {
    if (hash.is_string()) state.files[path] = hash.get<std::string>();
  }
  for (const std::string& path : ReadStringList(member, "unverified")) {
    if (state.files.count(path) != 0) state.unverified.insert(path);
  }
  for (const auto& [path, size] : ObjectOrEmpty(member, "sizes").items()) {
    if (state.files.count(path) == 0 || !size.is_number_unsigned()) continue;
    state.sizes[path] = static_cast<int64_t>(std::min<uint64_t>(size.get<uint64_t>(), INT64_MAX));
  }
  const json* complete = FindMember(member, "complete");
  state.complete = complete == nullptr || !complete->is_boolean() || complete->get<bool>();
  state.syncedAt = GetString(member, "synced_at", "");
  return state;
}

json TextOrNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

json TargetToJson(const TargetState& state) {
  json files = json::object();
  for (const auto& [path, hash] : state.files) files[path] = hash;
  json target = {{"type", TargetTypeName(state.type)},
                 {"id", state.id},
                 {"title", state.title},
                 {"slug", TextOrNull(state.slug)},
                 {"entitlement_id", state.entitlementId},
                 {"folder", state.folder},
                 {"files", std::move(files)},
                 {"complete", state.complete},
                 {"synced_at", state.syncedAt}};
  // Only when there is one: a library of checked files keeps the file's older form exactly.
  if (!state.unverified.empty()) target["unverified"] = state.unverified;
  if (!state.sizes.empty()) target["sizes"] = state.sizes;
  return target;
}

size_t Utf16Units(std::u32string_view text) {
  size_t units = 0;
  for (const char32_t c : text) units += c > 0xFFFF ? 2 : 1;
  return units;
}

// `base` followed by " (" + `tag` + ")", with `base` cut on whole characters so that the name keeps to
// the limits of one file name; only a tag too long by itself is cut too.
std::string WithTag(std::string_view base, std::string_view tag) {
  std::u32string name = Utf8ToUtf32(base);
  const std::u32string suffix = Utf8ToUtf32(" (" + std::string(tag) + ")");
  const auto fits = [&] {
    const std::u32string whole = name + suffix;
    return Utf16Units(whole) <= kMaxNameUtf16Units && Utf32ToUtf8(whole).size() <= kMaxNameBytes;
  };
  while (!name.empty() && !fits()) name.pop_back();
  while (!name.empty() && name.back() == U' ') name.pop_back();
  name += suffix;
  while (Utf16Units(name) > kMaxNameUtf16Units || Utf32ToUtf8(name).size() > kMaxNameBytes) name.pop_back();
  return SanitizeName(Utf32ToUtf8(name), "_");
}

// Whether two lower-case relative folders are the same or one lies inside the other.
bool Overlaps(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  return b.starts_with(a) && (a.size() == b.size() || a.empty() || b[a.size()] == '/');
}

// The first segment of a relative path after its "." and ".." segments are resolved.
std::string FirstSegment(std::string_view relative) {
  const fs::path normal = fs::path(std::string(relative)).lexically_normal();
  return normal.empty() ? std::string() : normal.begin()->string();
}

// The absolute path of `relative` under the root, refused when it leaves the root or enters the meta folder.
Result<fs::path> ResolveInLibrary(const fs::path& root, std::string_view relative) {
  Result<fs::path> full = ResolveUnder(root, relative);
  if (full.ok() && AsciiLower(FirstSegment(relative)) == kLibraryMetaFolder) {
    return UnsafePathError(relative, "the library's own folder");
  }
  return full;
}

}  // namespace

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

Library::Library(fs::path libraryRoot, std::string apiBase) : root(std::move(libraryRoot)), api(std::move(apiBase)) {}

Result<fs::path> LibraryMetaFolder(const fs::path& root, bool create) {
  const fs::path meta = root / kLibraryMetaFolder;
  std::error_code ec;
  std::error_code created;
  if (create) {
    fs::create_directories(root, created);
    // Made alone, never through whatever stands at its name.
    if (!created) fs::create_directory(meta, created);
  }
  const fs::file_status status = fs::symlink_status(meta, ec);
  if (status.type() == fs::file_type::not_found) {
    if (!create) return meta;
    return Error(ErrorKind::Io, "cannot create " + meta.string() + ": " + created.message(), "io");
  }
  // What cannot be looked at (a folder without permission) is not known to be unsafe.
  if (ec) return Error(ErrorKind::Io, "cannot read " + meta.string() + ": " + ec.message(), "io");
  if (status.type() != fs::file_type::directory) {
    return UnsafePathError(std::string(kLibraryMetaFolder), "not a folder of the library");
  }
  return meta;
}

void SweepLeftoverParts(const fs::path& root, fs::file_time_type olderThan) {
  std::error_code ec;
  // Links are never followed: only what lies in the library itself is looked at.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code entryError;
    if (it.depth() == 0 && name == kLibraryMetaFolder) {
      it.disable_recursion_pending();
      continue;
    }
    if (!IsPartFileName(name) || it->symlink_status(entryError).type() != fs::file_type::regular) continue;
    const fs::file_time_type written = it->last_write_time(entryError);
    if (!entryError && written < olderThan) fs::remove(it->path(), entryError);
  }
}

Result<void> Library::LoadState() {
  Result<fs::path> meta = LibraryMetaFolder(root, false);
  if (!meta.ok()) return meta.error();
  bool tooLarge = false;
  const std::optional<std::string> text = ReadRegularFile(meta.value() / kStateFile, kMaxStateFileBytes, tooLarge);
  if (tooLarge) return BadState("the library state file is larger than a library state can be");
  if (!text) return {};
  // Read with the bounds of a service answer: a planted file must not cost what its text could build.
  bool beyondBounds = false;
  const std::optional<json> document = ParseJsonWithinBounds(*text, kMaxAnswerValues, beyondBounds);
  if (beyondBounds) return BadState("the library state file is larger or nested deeper than a library state can be");
  if (!document || !document->is_object()) return BadState("the library state file is not valid JSON");
  const json* version = FindMember(*document, "version");
  if (version == nullptr || !IsVersionOne(*version)) return BadState("the library state file has an unknown format");
  const std::string fileApi = GetString(*document, "api", "");
  if (fileApi != api) {
    return Error(ErrorKind::InvalidArgument, "this library folder syncs with " + fileApi + ", not " + api, "other_api");
  }
  cursor = GetString(*document, "cursor", "");
  cursorAt = GetString(*document, "cursor_at", "");
  for (const auto& [key, member] : ObjectOrEmpty(*document, "targets").items()) {
    if (std::optional<TargetState> state = TargetFromJson(key, member)) targets[key] = std::move(*state);
  }
  return {};
}

Result<void> Library::SaveState() {
  json saved = json::object();
  for (const auto& [key, state] : targets) saved[key] = TargetToJson(state);
  const json document = {{"version", 1},
                         {"api", api},
                         {"cursor", TextOrNull(cursor)},
                         {"cursor_at", TextOrNull(cursorAt)},
                         {"targets", std::move(saved)}};
  const std::string text = document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";

  Result<fs::path> metaFolder = LibraryMetaFolder(root, true);
  if (!metaFolder.ok() && metaFolder.error().kind == ErrorKind::UnsafePath) return metaFolder.error();
  if (!metaFolder.ok()) return Error(ErrorKind::Io, "cannot write the library state file", "io");
  const fs::path& meta = metaFolder.value();
  std::error_code ignored;
  // A name of this save's own: two saves at once (two Library objects of one process) never share it.
  std::string token = NewUuidV4().substr(0, 8);
  const fs::path temporary =
      meta / (std::string(kStateFile) + "." + std::to_string(CurrentProcessId()) + "." + token + ".tmp");
  if (WriteNewFileDurably(temporary, text) != 0) {
    return Error(ErrorKind::Io, "cannot write the library state file", "io");
  }
  if (const int error = ReplaceFileDurably(temporary, meta / kStateFile); error != 0) {
    fs::remove(temporary, ignored);
    return Error(ErrorKind::Io, "cannot replace the library state file: " + SystemErrorText(error), "io");
  }
  return {};
}

TargetState* Library::Find(const Target& target) {
  const auto found = targets.find(target.Key());
  return found == targets.end() ? nullptr : &found->second;
}

void Library::Put(const TargetState& state) { targets[Target{state.type, state.id}.Key()] = state; }

std::string Library::FolderFor(const Target& target, const std::string& title, const std::string& slug,
                               const std::string& subfolder) const {
  const std::string key = target.Key();
  // What recorded targets occupy: their folders, and the files in them.
  std::vector<std::string> folders;
  std::vector<std::string> files;
  for (const auto& [otherKey, state] : targets) {
    if (otherKey == key) continue;
    const std::string folder = AsciiLower(state.folder);
    folders.push_back(folder);
    for (const auto& file : state.files) files.push_back((folder.empty() ? "" : folder + "/") + AsciiLower(file.first));
  }
  // A new folder may lie inside a recorded one, but never be one, hold one, or meet one of its files.
  const auto isFree = [&](const std::string& folder) {
    const Result<std::string> valid = ValidateRelativePath(folder);
    if (!valid.ok() || valid.value() != folder) return false;
    const std::string lower = AsciiLower(folder);
    const std::string first = lower.substr(0, lower.find('/'));
    if (first == kLibraryMetaFolder || (target.type == TargetType::Pack && first == "sounds")) return false;
    const auto holds = [&](const std::string& taken) { return Overlaps(lower, taken) && lower.size() <= taken.size(); };
    const auto meets = [&](const std::string& taken) { return Overlaps(lower, taken); };
    return std::none_of(folders.begin(), folders.end(), holds) && std::none_of(files.begin(), files.end(), meets);
  };

  const std::string id = SanitizeName(target.id, "_");
  const std::string base = SanitizeName(title, id);
  const std::string sounds = std::string(kSoundsFolder) + "/";
  std::vector<std::string> candidates;
  if (target.type == TargetType::Asset) {
    // Every sound has a folder of its own, so two sounds' files of one name never meet.
    const std::string parent = subfolder.empty() ? sounds : sounds + SanitizeName(subfolder, "_") + "/";
    candidates = {parent + base, parent + WithTag(base, id)};
  } else {
    candidates = {base, WithTag(base, slug.empty() ? id : SanitizeName(slug, "_")), WithTag(base, id)};
  }
  for (const std::string& candidate : candidates) {
    if (isFree(candidate)) return candidate;
  }
  // Each recorded target blocks at most a few numbers, so a free one is always found.
  const std::string parent = target.type == TargetType::Asset ? sounds : std::string();
  for (size_t number = 1;; ++number) {
    const std::string candidate = parent + (number == 1 ? id : WithTag(id, std::to_string(number)));
    if (isFree(candidate)) return candidate;
  }
}

Result<fs::path> Library::ResolveFile(const TargetState& state, const std::string& relativePath) const {
  Result<std::string> relative = ValidateRelativePath(relativePath);
  if (!relative.ok()) return std::move(relative).error();
  const std::string full = state.folder.empty() ? relative.value() : state.folder + "/" + relative.value();
  return ResolveInLibrary(root, full);
}

Result<fs::path> Library::ResolveFolder(const TargetState& state) const { return ResolveInLibrary(root, state.folder); }

fs::path DefaultLibraryRoot() {
  fs::path base = LocalAppDataFolder();
  if (base.empty()) base = PrivateTemporaryFolder();
  if (base.empty()) return {};
  return base / "Kelvara" / "Library";
}

}  // namespace kelvara
