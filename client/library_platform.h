#pragma once
// The library's system calls (library_posix.cpp): the portable code never includes a platform header.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

int64_t CurrentProcessId();
// The system's text for an error number.
std::string SystemErrorText(int error);
// The content of a regular file; none when it cannot be opened or is a folder, FIFO or device. A read
// that fails part way gives what was read. A file of more than `maxBytes` sets `tooLarge` and gives none.
std::optional<std::string> ReadRegularFile(const std::filesystem::path& path, size_t maxBytes, bool& tooLarge);
// Writes `content` into a new file at `path` (never an existing file, never through a link) and flushes
// it to the disk. 0, or the error number; a file that could not be written whole is removed again.
int WriteNewFileDurably(const std::filesystem::path& path, std::string_view content);
// Renames `from` over `to` and flushes the folder that holds both. 0, or the error number.
int ReplaceFileDurably(const std::filesystem::path& from, const std::filesystem::path& to);
// A folder private to the user for when the data folder cannot be had; empty when there is none.
std::filesystem::path PrivateTemporaryFolder();

}  // namespace kelvara
