/*
 * Out-of-line helpers of the transport interface: a header lookup that ignores case, the shared
 * cancellation error, and the test for whether a network failure came before any answer.
 */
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

bool NoAnswer(const Error& error) {
  if (error.kind != ErrorKind::Network || !error.details.is_object()) return false;
  const auto step = error.details.find("step");
  return step != error.details.end() && step->is_string() && step->get<std::string>() != kReadStep;
}

}  // namespace kelvara
