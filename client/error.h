#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <utility>
#include <optional>

#include <nlohmann/json.hpp>

namespace kelvara {

enum class ErrorKind : int32_t {
  Network = 0,
  Api = 1,
  OAuth = 2,
  NotSignedIn = 3,
  Parse = 4,
  Cancelled = 5,
  Io = 6,
  UnsafePath = 7,
  Checksum = 8,
  InvalidArgument = 9,
};

// The one failure record of the library; the default value is the placeholder of a success.
struct Error {
  ErrorKind kind = ErrorKind::Network;
  int32_t httpStatus = 0;
  std::string code;
  std::string message;
  std::string requestId;
  nlohmann::json details;

  Error() = default;
  Error(ErrorKind errorKind, std::string errorMessage, std::string errorCode = {})
      : kind(errorKind), code(std::move(errorCode)), message(std::move(errorMessage)) {}

  std::string ToString() const;
};

// Either a value or an Error. Asking a failure for its value is a programming error.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  // The failure; a default Error for a success.
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  std::optional<T> value_;
  Error error_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(Error error) : ok_(false), error_(std::move(error)) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return error_; }

 private:
  bool ok_ = true;
  Error error_;
};

}  // namespace kelvara
