#pragma once
// A minimal blocking HTTP/1.1 client for end-to-end tests.
#include <chrono>
#include <map>
#include <string>

namespace postwach::testing {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; the last of each
  std::string head;                            // status line and header fields as received
  std::string body;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

class HttpConnection {
 public:
  explicit HttpConnection(int port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void send(const std::string& raw);
  // Reads one response; a HEAD response has no body whatever its length.
  HttpReply read(bool headRequest = false,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server has closed the connection (reads end-of-stream).
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void close();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;
};

// One request on a fresh connection.
HttpReply httpRequest(int port, const std::string& method, const std::string& target,
                      const std::string& extraHeaders = "", const std::string& body = "");

// A form POST with a session cookie as it goes over the wire, for a test
// that sends it on a connection of its own.
std::string formRequest(const std::string& target, const std::string& body,
                        const std::string& cookie);

// Waits until something accepts connections on the port.
bool waitForPort(int port, std::chrono::milliseconds timeout);
// A port on 127.0.0.1 that is free right now.
int freePort();

}  // namespace postwach::testing
