/*
 * Runs a loopback TCP server on a background thread. It accepts one connection at a time, reads
 * one HTTP request until its head and Content-Length body have arrived, stores the raw bytes under
 * a mutex, writes the fixed response and closes. The constructor binds to port zero so the system
 * picks a free port, read back with getsockname. If any socket step fails, no thread starts and
 * port_ stays 0. The free functions split a stored request into its request line, header lines and
 * body.
 */
#include "client/tests/raw_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>

#include "client/text.h"

namespace kelvara::fake {
namespace {

// Skips the request line, then looks for a header named content-length in any case. The first
// match wins: leading spaces are dropped and from_chars reads the digits, leaving 0 when none
// parse. A line no longer than the name, or a head without the header, gives 0.
size_t ContentLength(std::string_view head) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    const std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
    constexpr std::string_view kName = "content-length:";
    if (line.size() > kName.size()) {
      if (EqualsIgnoringAsciiCase(line.substr(0, kName.size()), kName)) {
        std::string_view value = line.substr(kName.size());
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        size_t length = 0;
        std::from_chars(value.data(), value.data() + value.size(), length);
        return length;
      }
    }
  }
  return 0;
}

// Loops until the data holds the blank line plus as many body bytes as Content-Length says. For
// example, a head ending at offset 100 with length 30 needs 134 bytes. It also stops after five
// seconds with nothing to read, on close or on error, returning whatever arrived.
std::string ReadRequest(int connection) {
  std::string data;
  char buffer[65536];
  while (true) {
    const size_t headEnd = data.find("\r\n\r\n");
    if (headEnd != std::string::npos && data.size() >= headEnd + 4 + ContentLength(data.substr(0, headEnd))) break;
    pollfd ready{connection, POLLIN, 0};
    if (poll(&ready, 1, 5000) <= 0) break;
    const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    data.append(buffer, static_cast<size_t>(got));
  }
  return data;
}

}  // namespace

RawListener::RawListener(std::string response) : response_(std::move(response)) {
  socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Any failure leaves port_ at 0 and no thread, so the destructor only closes a socket that was
  // made.
  if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(socket_, 64) != 0 || getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  // Started last, once the socket listens and port_ is known.
  thread_ = std::thread([this] { Serve(); });
}

RawListener::~RawListener() {
  // Serve checks stopping_ at least every 50 ms, so the join returns; the listening socket is
  // closed only after the thread stops polling it.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (socket_ >= 0) close(socket_);
}

std::vector<std::string> RawListener::Requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

// A request is recorded before its reply is sent, so a client holding the answer already finds the
// request in Requests(). An empty response_ sends nothing and just closes.
void RawListener::Serve() {
  while (!stopping_) {
    pollfd ready{socket_, POLLIN, 0};
    if (poll(&ready, 1, 50) <= 0) continue;
    const int connection = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::string request = ReadRequest(connection);
    {
      const std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    size_t sent = 0;
    while (sent < response_.size()) {
      // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE; a short write
      // continues from sent.
      const ssize_t wrote = send(connection, response_.data() + sent, response_.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) break;
      sent += static_cast<size_t>(wrote);
    }
    close(connection);
  }
}

// Input with no blank line is all head; a request line alone gives an empty list.
std::vector<std::string> HeaderLines(std::string_view rawRequest) {
  std::vector<std::string> lines;
  const size_t headEnd = rawRequest.find("\r\n\r\n");
  const std::string_view head = rawRequest.substr(0, headEnd);
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    pos += 2;
    const size_t end = head.find("\r\n", pos);
    lines.emplace_back(head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    pos = end;
  }
  return lines;
}

std::string RequestLine(std::string_view rawRequest) {
  // The whole input when there is no CRLF.
  return std::string(rawRequest.substr(0, rawRequest.find("\r\n")));
}

std::string BodyOf(std::string_view rawRequest) {
  const size_t headEnd = rawRequest.find("\r\n\r\n");
  // Empty when the head never ended.
  return headEnd == std::string_view::npos ? std::string() : std::string(rawRequest.substr(headEnd + 4));
}

}  // namespace kelvara::fake
