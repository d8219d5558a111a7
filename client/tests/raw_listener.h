#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelvara::fake {

// A bare TCP listener on 127.0.0.1 for what an HTTP server library hides or will not do: it keeps each
// request's bytes exactly as they arrived (header order included) and answers every connection with
// the same raw bytes, or closes it without a word when they are empty.
class RawListener {
 public:
  explicit RawListener(std::string response);
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Requests() const;

 private:
  void Serve();

  std::string response_;
  int socket_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// The header lines of a raw request after its request line, in order ("Name: value").
std::vector<std::string> HeaderLines(std::string_view rawRequest);
std::string RequestLine(std::string_view rawRequest);
std::string BodyOf(std::string_view rawRequest);

}  // namespace kelvara::fake
