#include "client/http_transport.h"

#include "client/text.h"

namespace kelvara {

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringAsciiCase(key, name)) return value;
  }
  return {};
}

Error CancelledError() { return Error(ErrorKind::Cancelled, "cancelled", "cancelled"); }

}  // namespace kelvara
