#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace padloom {

// The local files of a "text/uri-list" (RFC 2483) as a file manager drops them: lines of "file://" URIs
// whose host is empty or "localhost", percent-decoded into paths. Comment lines ("#"), other schemes,
// other hosts and URIs that decode to something that is not an absolute path (a NUL byte, a relative
// path) are left out. Lines may end in CRLF or LF.
std::vector<std::string> LocalPathsFromUriList(std::string_view list);

}  // namespace padloom
