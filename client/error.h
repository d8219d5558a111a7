#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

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
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return *std::get_if<0>(&state_);
  }
  const T& value() const& {
    assert(ok());
    return *std::get_if<0>(&state_);
  }
  T&& value() && {
    assert(ok());
    return std::move(*std::get_if<0>(&state_));
  }
  const Error& error() const& {
    assert(!ok());
    return *std::get_if<1>(&state_);
  }
  Error&& error() && {
    assert(!ok());
    return std::move(*std::get_if<1>(&state_));
  }

 private:
  std::variant<T, Error> state_;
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
