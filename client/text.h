#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvara {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Unicode normalisation form C; ill-formed UTF-8 becomes U+FFFD first.
std::string NormalizeNfc(std::string_view text);

// Every byte that starts no well-formed sequence becomes U+FFFD.
std::string ReplaceIllFormedUtf8(std::string_view text);

// Lenient decoder: a byte that starts no complete sequence becomes U+FFFD and is consumed alone.
std::u32string Utf8ToUtf32(std::string_view text);
std::string Utf32ToUtf8(std::u32string_view codePoints);

// ASCII letters only: protocol names and header names are ASCII.
std::string AsciiLowered(std::string_view text);
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// RFC 3986: everything but letters, digits and "-._~" becomes %XX (a blank is %20, never "+").
std::string PercentEncode(std::string_view text);
// name=value pairs joined with "&", both sides percent-encoded.
std::string FormEncode(const FormPairs& pairs);

}  // namespace kelvara
