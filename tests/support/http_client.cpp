#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace postwach::testing {
namespace {

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative char values.
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

HttpConnection::HttpConnection(int port) : fd_(connectTo(port)) {
  if (fd_ < 0) throw std::runtime_error("connect to port " + std::to_string(port));
}

HttpConnection::~HttpConnection() { close(); }

void HttpConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting the descriptor makes a second close() harmless, so the destructor cannot close a
  // number the system has since given to another file.
  fd_ = -1;
}

void HttpConnection::send(const std::string& raw) {
  std::size_t sent = 0;
  while (sent < raw.size()) {
    // One call may take only part of the data, hence the loop. MSG_NOSIGNAL turns writing to a
    // closed peer into an error return; otherwise SIGPIPE would end the test process.
    ssize_t n = ::send(fd_, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

// Returns false alike for time up, end of stream and a receive error; read() decides whether that
// is a failure.
bool HttpConnection::fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // This must come before poll, which takes a negative time-out as waiting forever.
  if (left.count() <= 0) return false;
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[16384];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

HttpReply HttpConnection::read(bool headRequest, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) throw std::runtime_error("no complete response header");
  }
  HttpReply reply;
  std::string head = buffer_.substr(0, end);
  // The blank line's four bytes go too, so buffer_ now starts with the body.
  buffer_.erase(0, end + 4);
  reply.head = head;
  std::size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  // For "HTTP/1.1 404 Not Found" the first space is at 8, so the three characters from 9 give 404.
  reply.status = std::stoi(statusLine.substr(statusLine.find(' ') + 1, 3));
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    reply.headers[lower(line.substr(0, colon))] = value;
    pos = next + 2;
  }
  // These replies end at the header, even if a Content-Length is present; waiting for a body would
  // run into the deadline.
  if (headRequest || reply.status == 204 || reply.status == 304) return reply;
  std::size_t length = reply.headers.contains("content-length")
                           ? std::stoul(reply.headers["content-length"])
                           : std::string::npos;
  if (length == std::string::npos) {  // until the connection closes
    // The deadline ends this loop as well, and the body received up to then is returned without an
    // error.
    while (fill(deadline)) {
    }
    reply.body = std::move(buffer_);
    buffer_.clear();
    return reply;
  }
  while (buffer_.size() < length) {
    if (!fill(deadline)) throw std::runtime_error("truncated response body");
  }
  reply.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return reply;
}

bool HttpConnection::closedByPeer(std::chrono::milliseconds timeout) {
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char byte;
  // End of stream also makes the socket readable, and recv then returns 0. MSG_PEEK leaves a
  // waiting byte in place for read(); such a byte makes the answer false.
  return ::recv(fd_, &byte, 1, MSG_PEEK) <= 0;
}

HttpReply httpRequest(int port, const std::string& method, const std::string& target,
                      const std::string& extraHeaders, const std::string& body) {
  HttpConnection conn(port);
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders;
  // A POST without a body still states "Content-Length: 0", so the server knows that nothing
  // follows.
  if (!body.empty() || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "Connection: close\r\n\r\n" + body;
  conn.send(raw);
  return conn.read(method == "HEAD");
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A refused connection returns at once, so the loop tries again every 20 ms.
    int fd = connectTo(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string formRequest(const std::string& target, const std::string& body,
                        const std::string& cookie) {
  // There is no "Connection: close" here, so the caller can go on using the connection.
  return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nCookie: " + cookie +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, which lets the kernel choose one; getsockname then tells which.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace postwach::testing
