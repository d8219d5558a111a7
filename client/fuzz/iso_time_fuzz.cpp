// ISO-8601 parsing of any text never crashes, and every time it reads in the four-digit-year range
// formats back to text that reads as the same time.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "client/json_access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const int64_t parsed = kelvara::ParseIsoTime(input);
  constexpr int64_t kYear0 = -62167219200000;     // 0000-01-01
  constexpr int64_t kYear10000 = 253402300800000;  // 10000-01-01
  if (parsed >= kYear0 && parsed < kYear10000 && kelvara::ParseIsoTime(kelvara::FormatIsoTime(parsed)) != parsed &&
      parsed != 0) {
    std::abort();
  }
  if (size >= sizeof(int64_t)) {
    int64_t ms = 0;
    std::memcpy(&ms, data, sizeof ms);
    const std::string text = kelvara::FormatIsoTime(ms);
    if (ms >= kYear0 && ms < kYear10000 && kelvara::ParseIsoTime(text) != ms) std::abort();
  }
  return 0;
}
