/*
 * Reads loosely typed service JSON without throwing. Member getters fall back to defaults on a
 * missing, null or wrongly typed member, and numbers saturate instead of overflowing. Before
 * parsing, the text's nesting depth and value count are measured and texts beyond the bounds are
 * refused; a failed parse is retried once after ill-formed UTF-8 is repaired. Dates convert
 * between ISO-8601 text and Unix milliseconds through day-count arithmetic on the proleptic
 * Gregorian calendar, and addresses are kept only when they are http or https.
 */
#include "client/json_access.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "client/text.h"

namespace kelvara {
namespace {

using nlohmann::json;

// Days since 1970-01-01 of a proleptic Gregorian date (400-year eras of 146097 days).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Moving January and February to the end of the previous year puts the leap day last, so the day
  // of the year needs no leap test; e.g. 2000-03-01 gives era 5, yearOfEra 0, dayOfYear 0 and
  // 5*146097-719468 = 11017.
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // Subtracting 719468 makes 1970-01-01 day 0: that date gives era 4 and dayOfEra 135080, and
  // 4*146097+135080 = 719468.
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of DaysFromCivil: it splits a day count into 400-year eras, then a year of the era, then
// a month counted from March; e.g. 0 gives 1970-01-01.
CivilDate CivilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  // The corrections remove the leap days counted at the 4-, 100- and 400-year marks, which gives a
  // year of the era from 0 to 399.
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Rounds toward negative infinity, e.g. FloorDiv(-1, 1000) is -1 where plain division gives 0, so
// times before 1970 fall into the earlier second and day.
int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` digits at `pos`; false when the text is too short or a character is no digit.
bool ReadDigits(std::string_view text, size_t pos, size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (!IsDigit(text[i])) return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

}  // namespace

// A JSON null counts as absent, so every getter gives its fallback for an explicit null just as
// for a missing key; a value that is not an object has no members.
const json* FindMember(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  if (it == value.end() || it->is_null()) return nullptr;
  return &*it;
}

const json& ObjectOrEmpty(const json& value, std::string_view key) {
  // One shared empty object is returned by reference, so callers can chain lookups through a
  // missing member without a null test.
  static const json empty = json::object();
  const json* member = FindMember(value, key);
  return member != nullptr && member->is_object() ? *member : empty;
}

std::string GetString(const json& value, std::string_view key, std::string_view fallback) {
  const json* member = FindMember(value, key);
  if (member != nullptr && member->is_string()) return member->get_ref<const std::string&>();
  return std::string(fallback);
}

// NaN becomes 0 and values out of range become the nearest int64 limit; the rest truncate toward
// zero, e.g. 2.9 gives 2 and -1e300 gives the minimum.
int64_t SaturatingInt64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; every double below it converts without overflow.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) return std::numeric_limits<int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

int64_t GetInt64(const json& value, std::string_view key, int64_t fallback) {
  const json* member = FindMember(value, key);
  if (member == nullptr) return fallback;
  // Signed integers pass through unchanged, unsigned ones above INT64_MAX saturate, and floats go
  // through SaturatingInt64; strings, booleans and containers give the fallback.
  if (member->is_number_integer() && !member->is_number_unsigned()) return member->get<int64_t>();
  if (member->is_number_unsigned()) {
    const auto number = member->get<uint64_t>();
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return number > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(number);
  }
  if (member->is_number_float()) return SaturatingInt64(member->get<double>());
  return fallback;
}

double GetNumber(const json& value, std::string_view key) {
  const json* member = FindMember(value, key);
  // Any numeric kind is read as a double; anything else, including a numeric string, gives 0.
  return member != nullptr && member->is_number() ? member->get<double>() : 0.0;
}

// Strings are kept as they are, an object adds its first non-empty slug, name, title or id in that
// order, and other elements are skipped; the list stops at maxItems, so maxItems 0 gives an empty
// list.
std::vector<std::string> ReadStringList(const json& value, std::string_view key, size_t maxItems) {
  std::vector<std::string> list;
  const json* member = FindMember(value, key);
  if (member == nullptr || !member->is_array()) return list;
  for (const json& element : *member) {
    if (list.size() == maxItems) break;
    if (element.is_string()) {
      list.push_back(element.get<std::string>());
    } else if (element.is_object()) {
      for (const char* name : {"slug", "name", "title", "id"}) {
        std::string text = GetString(element, name, "");
        if (!text.empty()) {
          list.push_back(std::move(text));
          break;
        }
      }
    }
  }
  return list;
}

namespace {

// How a JSON text is built, counted without parsing it (brackets and commas inside strings do not count).
struct TextShape {
  bool tooDeep = false;
  // Containers and separators, which every value but the first of its container needs: about the
  // number of values, never fewer.
  size_t values = 1;
};

// Tracks whether it is inside a string and just after a backslash, so an escaped quote does not
// end the string; e.g. [1,[2,3]] counts 1 + 2 openings + 2 commas = 5 values.
TextShape ShapeOf(std::string_view text, int depthLimit) {
  TextShape shape;
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++shape.values;
      // tooDeep stays set: once any opening passes depthLimit, later closers do not clear it.
      if (++depth > depthLimit) shape.tooDeep = true;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',') {
      ++shape.values;
    }
  }
  return shape;
}

// `maxValues` 0: no bound. The text is measured before it is parsed, so a text of too many values never
// becomes one: its values could take a hundred times its length in memory.
std::optional<json> ParseWith(std::string_view text, size_t maxValues, bool& tooMany, bool* tooDeep = nullptr) {
  const TextShape shape = ShapeOf(text, kMaxJsonDepth);
  tooMany = maxValues != 0 && shape.values > maxValues;
  if (tooDeep != nullptr) *tooDeep = shape.tooDeep;
  // Copying a parsed value recurses once per level: deeper texts never become values.
  if (shape.tooDeep || tooMany) return std::nullopt;
  // Exceptions and comments are both off, so a bad text gives a discarded value instead of
  // throwing.
  json parsed = json::parse(text.begin(), text.end(), nullptr, false, false);
  if (parsed.is_discarded()) {
    // One stray byte in a title must not lose the whole answer.
    const std::string wellFormed = ReplaceIllFormedUtf8(text);
    // If the repair changes nothing, the text was already well-formed UTF-8 and failed for another
    // reason, so no second parse is tried.
    if (wellFormed == text) return std::nullopt;
    parsed = json::parse(wellFormed, nullptr, false, false);
    if (parsed.is_discarded()) return std::nullopt;
  }
  return parsed;
}

}  // namespace

std::optional<json> ParseJsonQuietly(std::string_view text) {
  bool tooMany = false;
  return ParseWith(text, 0, tooMany);
}

std::optional<json> ParseJsonBounded(std::string_view text, size_t maxValues, bool& tooMany) {
  return ParseWith(text, maxValues, tooMany);
}

// Unlike ParseJsonBounded, this also reports excess depth, folding both bounds into one flag.
std::optional<json> ParseJsonWithinBounds(std::string_view text, size_t maxValues, bool& beyondBounds) {
  bool tooMany = false;
  bool tooDeep = false;
  std::optional<json> parsed = ParseWith(text, maxValues, tooMany, &tooDeep);
  beyondBounds = tooMany || tooDeep;
  return parsed;
}

std::string GetText(const json& value, std::string_view key, size_t maxBytes) {
  return CutText(GetString(value, key, ""), maxBytes);
}

// Backs up from the byte limit past UTF-8 continuation bytes (10xxxxxx) so no character is split;
// e.g. "é" (C3 A9) cut to 1 byte gives "". The byte at maxBytes always exists here because the
// text is longer.
std::string CutText(std::string text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

// Splits the milliseconds with floor division so a time before 1970 still has a positive time of
// day; e.g. -1 gives 1969-12-31T23:59:59.999Z. %04lld pads to at least four digits, so years after
// 9999 print wider.
std::string FormatIsoTime(int64_t unixMs) {
  const int64_t seconds = FloorDiv(unixMs, 1000);
  const auto millis = static_cast<int>((unixMs % 1000 + 1000) % 1000);
  const int64_t days = FloorDiv(seconds, 86400);
  const auto secondOfDay = static_cast<int>(seconds - days * 86400);
  const CivilDate date = CivilFromDays(days);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<long long>(date.year), date.month, date.day, secondOfDay / 3600,
                secondOfDay / 60 % 60, secondOfDay % 60, millis);
  return buffer;
}

// Accepts only YYYY-MM-DD, then T, t or a space, then hh:mm:ss, an optional fraction, and a Z, z
// or ±hh[:]mm zone; any other shape gives 0, the same value the epoch itself parses to.
int64_t ParseIsoTime(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ReadDigits(text, 0, 4, year)) return 0;
  if (text.size() < 19) return 0;
  if (text[4] != '-' || !ReadDigits(text, 5, 2, month) || text[7] != '-' ||
      !ReadDigits(text, 8, 2, day))
    return 0;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return 0;
  if (!ReadDigits(text, 11, 2, hour) || text[13] != ':' || !ReadDigits(text, 14, 2, minute) ||
      text[16] != ':' || !ReadDigits(text, 17, 2, second))
    return 0;
  // The day is checked only against 31 and a second of 60 is allowed, so 02-31 rolls into March
  // and second 60 rolls into the next minute through the day arithmetic.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return 0;

  size_t pos = 19;
  int64_t fractionMs = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    // Fraction digits are weighted 100, 10 and 1 ms; further digits are consumed but add nothing
    // once the weight reaches 0, so ".1239" gives 123 ms.
    int64_t weight = 100;
    while (pos < text.size() && IsDigit(text[pos])) {
      fractionMs += (text[pos] - '0') * weight;
      weight /= 10;
      ++pos;
    }
  }

  // A zone is required: text that ends after the seconds or the fraction gives 0.
  if (pos >= text.size()) return 0;
  int64_t offsetMinutes = 0;
  const char zone = text[pos];
  if (zone == '+' || zone == '-') {
    int zoneHours = 0, zoneMinutes = 0;
    if (!ReadDigits(text, pos + 1, 2, zoneHours)) return 0;
    size_t minutesAt = pos + 3;
    // The colon in the offset is optional, so +0530 and +05:30 both give 330 minutes.
    if (minutesAt < text.size() && text[minutesAt] == ':') ++minutesAt;
    if (!ReadDigits(text, minutesAt, 2, zoneMinutes)) return 0;
    offsetMinutes = zoneHours * 60 + zoneMinutes;
    if (zone == '-') offsetMinutes = -offsetMinutes;
  } else if (zone != 'Z' && zone != 'z') {
    return 0;
  }

  const int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted to reach UTC, e.g. 00:00:00+01:00 becomes 23:00 of the previous day.
  const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetMinutes * 60;
  return seconds * 1000 + fractionMs;
}

// Negative sizes become 0, which the manifest reads as unknown, and larger ones become
// kMaxServiceSizeBytes.
int64_t ClampServiceSize(int64_t sizeBytes) { return std::clamp<int64_t>(sizeBytes, 0, kMaxServiceSizeBytes); }

std::string HttpUrlOrEmpty(std::string url) {
  const auto hasScheme = [&url](std::string_view scheme) {
    return url.size() > scheme.size() && EqualsIgnoringAsciiCase(std::string_view(url).substr(0, scheme.size()), scheme);
  };
  if (hasScheme("http://") || hasScheme("https://")) return url;
  return {};
}

// An address is kept only when it is no longer than kMaxSoundAddressBytes and has no ASCII control
// byte (below 0x20, or DEL).
bool IsKeepableAddress(std::string_view url) {
  return url.size() <= kMaxSoundAddressBytes &&
         std::none_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// The length and control-byte test runs before the scheme test; failing either one gives an empty
// string.
std::string SoundAddressOrEmpty(std::string url) {
  return IsKeepableAddress(url) ? HttpUrlOrEmpty(std::move(url)) : std::string();
}

}  // namespace kelvara
