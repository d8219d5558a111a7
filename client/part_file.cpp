// The names of part files, which the library's sweep must recognise as ours.
#include <algorithm>
#include <string>

#include "client/client.h"
#include "client/json_access.h"
#include "client/part_file.h"

namespace kelvara {
namespace {

constexpr size_t kPartNameBytes = 64;
constexpr std::string_view kPartSuffix = ".part";
constexpr size_t kTokenLength = 32;

}  // namespace

// The dashes are dropped from the UUID, leaving the 32 characters that IsPartFileName takes as the
// token. The leading dot hides the file, and the name is cut to 64 bytes before the token is
// added.
std::filesystem::path UniquePartPath(const std::filesystem::path& destination) {
  std::string token = NewUuidV4();
  token.erase(std::remove(token.begin(), token.end(), '-'), token.end());
  return destination.parent_path() /
         ("." + CutText(destination.filename().string(), kPartNameBytes) + "." + token + std::string(kPartSuffix));
}

bool IsPartFileName(std::string_view name) {
  // The shortest accepted name has 40 characters: the leading dot, one name character, the dot
  // before the token, 32 token digits and ".part".
  if (name.size() < 1 + 1 + 1 + kTokenLength + kPartSuffix.size() || name.front() != '.' ||
      !name.ends_with(kPartSuffix)) {
    return false;
  }
  name.remove_suffix(kPartSuffix.size());
  const std::string_view token = name.substr(name.size() - kTokenLength);
  const bool hex = std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  return hex && name[name.size() - kTokenLength - 1] == '.';
}

}  // namespace kelvara
