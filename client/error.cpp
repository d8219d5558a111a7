/*
 * Builds the one-line text of an Error: the kind's name, then the HTTP status, code, message and
 * request id, each only when it is set.
 */
#include "client/error.h"

namespace kelvara {
namespace {

const char* KindText(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Network: return "network";
    case ErrorKind::Api: return "api";
    case ErrorKind::OAuth: return "oauth";
    case ErrorKind::NotSignedIn: return "not signed in";
    case ErrorKind::Parse: return "parse";
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::Io: return "io";
    case ErrorKind::UnsafePath: return "unsafe path";
    case ErrorKind::Checksum: return "checksum";
    case ErrorKind::InvalidArgument: return "invalid argument";
  }
  // Reached only for a value outside the named enumerators, such as an integer cast to ErrorKind.
  return "error";
}

}  // namespace

// Example: kind Api, status 404, code "not_found", message "gone" and no request id give "api 404
// not_found: gone".
std::string Error::ToString() const {
  std::string text = KindText(kind);
  if (httpStatus != 0) text += " " + std::to_string(httpStatus);
  if (!code.empty()) text += " " + code;
  if (!message.empty()) text += ": " + message;
  if (!requestId.empty()) text += " (" + requestId + ")";
  return text;
}

}  // namespace kelvara
