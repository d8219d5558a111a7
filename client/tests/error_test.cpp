/*
 * Checks how Error renders as text and how Result holds either a value or an Error. The table's
 * expected texts show the shape ToString builds: the kind's name, then any HTTP status, then
 * "code: message", then the request id in parentheses, with each part dropped when it is empty or
 * zero.
 */
#include "client/error.h"

#include <gtest/gtest.h>

namespace kelvara {
namespace {

// Builds an Error from a raw kind number so the table can list kinds by value. The status and
// request id are set after construction.
Error Make(int kind, int status, std::string code, std::string message, std::string requestId) {
  Error error(static_cast<ErrorKind>(kind), std::move(message), std::move(code));
  error.httpStatus = status;
  error.requestId = std::move(requestId);
  return error;
}

TEST(ErrorTest, ToStringJoinsOnlyThePartsThatArePresent) {
  struct Case {
    Error error;
    const char* text;
  };
  const Case cases[] = {
      {Error(), "network"},
      {Make(12, 0, "x", "m", ""), "error x: m"},
      {Make(4, 0, "", "the response is not JSON", ""), "parse: the response is not JSON"},
      {Make(1, 503, "", "", "req-1"), "api 503 (req-1)"},
      {Make(5, 0, "cancelled", "cancelled", ""), "cancelled cancelled: cancelled"},
      {Make(1, 404, "not_found", "No such kit", "r9"), "api 404 not_found: No such kit (r9)"},
      {Make(9, 0, "invalid_url", "", ""), "invalid argument invalid_url"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.ToString(), c.text);
}

TEST(ErrorTest, ResultHoldsEitherValueOrError) {
  // A default Result<void> counts as success, yet error() still answers with a default Error whose
  // kind is Network and whose details are null.
  const Result<void> success;
  EXPECT_TRUE(success.ok());
  EXPECT_EQ(success.error().kind, ErrorKind::Network);
  EXPECT_TRUE(success.error().details.is_null());

  const Result<void> failure = Error(ErrorKind::Io, "disk", "io_code");
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ(failure.error().code, "io_code");

  Result<std::string> value = std::string("text");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(std::move(value).value(), "text");

  // An Error made without a status keeps httpStatus at zero, even when a Result holds it.
  const Result<std::string> error = Error(ErrorKind::Checksum, "bad");
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().message, "bad");
  EXPECT_EQ(error.error().httpStatus, 0);
}

}  // namespace
}  // namespace kelvara
