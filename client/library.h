#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "client/download.h"
#include "client/download_manifest.h"
#include "client/error.h"
#include "client/target.h"

namespace kelvara {

// One downloaded pack or sound as the library records it.
struct TargetState {
  TargetType type = TargetType::Pack;
  std::string id;
  std::string title;  // the id when the service gave none
  std::string slug;   // a pack's slug; for a sound, the slug of its pack
  std::string entitlementId;
  std::string folder;  // relative to the library root, '/'-separated
  std::map<std::string, std::string> files;  // manifest path -> lower-case SHA-256 hex
  // Those of `files` whose manifest entry had no SHA-256: taken as they came, never checked.
  std::set<std::string> unverified;
  // Bytes of each of `files` as it lay on disk once checked: a file of another size now is damaged.
  // Records of older versions have none.
  std::map<std::string, int64_t> sizes;
  bool complete = true;  // the last download had no failed file
  std::string syncedAt;  // ISO-8601 UTC
};

// The library's meta folder, hidden under the root: lock file and state file.
inline constexpr std::string_view kLibraryMetaFolder = ".kelvara";

// A local sound library folder of one API base. Not safe for two threads at once: every user keeps its
// own object. Between processes only the holder of the library lock may change the folder.
class Library {
 public:
  Library(std::filesystem::path libraryRoot, std::string apiBase);

  // Reads the state file; a missing file is an empty library. A failure changes nothing.
  Result<void> LoadState();
  // Replaces the state file whole, so a reader never sees half of it.
  Result<void> SaveState();

  // Valid until `targets` changes.
  TargetState* Find(const Target& target);
  void Put(const TargetState& state);
  // The folder for a target not recorded yet: a safe relative path that no recorded target's folder
  // equals, lies in or holds (ignoring ASCII case), and never the meta folder.
  std::string FolderFor(const Target& target, const std::string& title, const std::string& slug,
                        const std::string& subfolder) const;
  // The absolute folder of a recorded target, refused when it would leave the root or enter the meta folder.
  Result<std::filesystem::path> ResolveFolder(const TargetState& state) const;
  // The absolute path of a recorded file, refused when it would leave the root or enter the meta folder.
  Result<std::filesystem::path> ResolveFile(const TargetState& state, const std::string& relativePath) const;

  std::string cursor;
  std::string cursorAt;
  std::filesystem::path root;
  std::string api;
  std::map<std::string, TargetState> targets;  // by Target::Key
};

// Holds the library's lock file for as long as it lives; destroying it deletes the file.
class LibraryLock {
 public:
  LibraryLock(std::filesystem::path lockPath, int fd);
  ~LibraryLock();
  LibraryLock(LibraryLock&& other) noexcept;
  LibraryLock& operator=(LibraryLock&& other) noexcept;
  LibraryLock(const LibraryLock&) = delete;
  LibraryLock& operator=(const LibraryLock&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  void Release();

  std::filesystem::path path_;
  int fd_ = -1;
};

// Takes the library's lock at once or fails with "library_locked": another process, or another module
// of this one, holds it. A holder that died without letting go holds nothing.
Result<LibraryLock> AcquireLibraryLock(const std::filesystem::path& root);
// Fails with "library_locked", as AcquireLibraryLock would, while another holds the library's lock;
// takes no lock for more than a moment and creates nothing. Lets a caller wait for the library without
// asking the service for anything in between.
Result<void> ProbeLibraryLock(const std::filesystem::path& root);
// ProbeLibraryLock for a caller about to download into the library: a download of this module that
// holds the lock is no reason to wait elsewhere, since DownloadToLibrary waits for it.
Result<void> ProbeLibraryForDownload(const std::filesystem::path& root);

// The library's meta folder, refused unless it is a real folder in the root: a link planted in its place
// would carry the lock and the state out of the library. `create` makes it when it is missing.
Result<std::filesystem::path> LibraryMetaFolder(const std::filesystem::path& root, bool create);

// Removes temporary download files of ours (".<name>.<32 hex digits>.part") anywhere in the library
// that were last written before `olderThan`: what a download killed part-way left. Call with the
// library's lock held and `olderThan` a day back or more: a running download, which holds no lock while
// it transfers, writes its part files all the time.
void SweepLeftoverParts(const std::filesystem::path& root, std::filesystem::file_time_type olderThan);

// The user's library folder, "Kelvara/Library" in the user's data folder. Nothing is created.
std::filesystem::path DefaultLibraryRoot();
// The user's own data folder ($XDG_DATA_HOME, else ~/.local/share); empty when there is none.
std::filesystem::path LocalAppDataFolder();
// 'A' to 'Z' become 'a' to 'z'; every other byte stays.
std::string AsciiLower(std::string text);

// The outcome of one library download.
struct LibraryDownload {
  std::filesystem::path folder;  // absolute folder of the target
  TargetState state;             // the record as saved
  DownloadReport report;
  DownloadManifest manifest;     // as it stood at the end, renewed links included

  // The file that is the sound itself: empty for a pack or when no file of the sound came down. A file
  // the sampler can play wins over one it cannot.
  std::filesystem::path PrimaryFile() const;
};

// The file name's extension with its dot, ASCII letters in lower case; empty when there is none.
std::string LowerExtension(const std::filesystem::path& file);

}  // namespace kelvara
