#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvara {

// Readers of untrusted JSON: a missing, null or wrongly typed member gives the default, never an error.
const nlohmann::json* FindMember(const nlohmann::json& value, std::string_view key);
const nlohmann::json& ObjectOrEmpty(const nlohmann::json& value, std::string_view key);
std::string GetString(const nlohmann::json& value, std::string_view key, std::string_view fallback);
int64_t GetInt64(const nlohmann::json& value, std::string_view key, int64_t fallback);
// Any JSON number as a double (integers included); 0 for everything else.
double GetNumber(const nlohmann::json& value, std::string_view key);
// At most `maxItems` entries: the rest of the list is not looked at.
std::vector<std::string> ReadStringList(const nlohmann::json& value, std::string_view key,
                                        size_t maxItems = SIZE_MAX);
// Nothing for a text that is not JSON or nests deeper than kMaxJsonDepth arrays and objects.
inline constexpr int kMaxJsonDepth = 128;
std::optional<nlohmann::json> ParseJsonQuietly(std::string_view text);
// The same for an answer of the service, which holds at most `maxValues` values (objects, arrays and
// scalars, each counted once): a text of more is refused before it is parsed, so what it costs in memory
// stays bounded however the text is made. Sets `tooMany` when that was the reason.
std::optional<nlohmann::json> ParseJsonBounded(std::string_view text, size_t maxValues, bool& tooMany);
// The same, setting `beyondBounds` when the text was refused for its depth or its count of values
// rather than for not being JSON: a stored file or state is read with the bounds of an answer.
std::optional<nlohmann::json> ParseJsonWithinBounds(std::string_view text, size_t maxValues, bool& beyondBounds);

// A text of the service shown to the user (a title, a name, a label), cut on a character boundary at
// `maxBytes`: a text longer than any line could show costs nothing further along.
inline constexpr size_t kMaxServiceTextBytes = 1024;
inline constexpr size_t kMaxServiceDescriptionBytes = 8192;
std::string CutText(std::string text, size_t maxBytes = kMaxServiceTextBytes);
std::string GetText(const nlohmann::json& value, std::string_view key, size_t maxBytes = kMaxServiceTextBytes);

// A double as a signed 64-bit integer, truncated toward zero and saturated at the type's limits
// (NaN gives 0).
int64_t SaturatingInt64(double value);

// Unix milliseconds <-> ISO-8601 UTC text ("1970-01-01T00:00:00.000Z"); ParseIsoTime gives 0 on failure.
std::string FormatIsoTime(int64_t unixMs);
int64_t ParseIsoTime(std::string_view text);

// The largest byte size believed from the service: a larger one is taken as this and a negative one
// as 0 (unknown), so no absurd size reaches an allocation or overflows a running total.
inline constexpr int64_t kMaxServiceSizeBytes = int64_t{1} << 40;
int64_t ClampServiceSize(int64_t sizeBytes);

// The text when it is an absolute http or https address (scheme in any case), else empty: an address
// from the service never reaches the transport or the desktop with another scheme.
std::string HttpUrlOrEmpty(std::string url);
// The longest address of a sound (its audio, its preview) that is kept: a sound's addresses travel in
// kits and in the plug-in's state, which must stay small enough to save whatever the service sent.
inline constexpr size_t kMaxSoundAddressBytes = 4096;
// True for a text of at most kMaxSoundAddressBytes without control characters.
bool IsKeepableAddress(std::string_view url);
// HttpUrlOrEmpty, and empty too for an address that is not keepable.
std::string SoundAddressOrEmpty(std::string url);

}  // namespace kelvara
