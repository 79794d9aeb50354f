// The time-stamping client against a TSA on loopback inside the test: replies
// of any size, error texts, connection reuse and the exact token bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pkcs7.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/sha256.h"
#include "evidence/evidence.h"
#include "support/inprocess_tsa.h"

namespace postwach::evidence {
namespace {

// What the server sends for one request: the head, then chunk repeated.
struct Response {
  std::string head;
  std::string chunk;
  std::size_t repeat = 1;
  bool close = false;
};

// An HTTP/1.1 server on 127.0.0.1 with keep-alive, one thread per
// connection; it counts connections and the bytes it managed to send.
class LoopbackServer {
 public:
  using Handler = std::function<Response(const std::string& body)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      ADD_FAILURE() << "loopback server cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
  }

  ~LoopbackServer() {
    acceptor_.request_stop();
    acceptor_.join();
    {
      std::lock_guard hold(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    connections_.clear();  // joins
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/tsr"; }
  int accepted() const { return accepted_; }
  std::size_t bytesSent() const { return sent_; }
  // Waits until every connection so far has ended.
  bool quiet(std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (finished_ < accepted_) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  void acceptLoop(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard hold(mutex_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd] {
        serve(fd);
        {
          std::lock_guard hold(mutex_);
          std::erase(open_, fd);
        }
        ::close(fd);
        ++finished_;
      });
    }
  }

  bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent_ += static_cast<std::size_t>(n);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int fd) {
    std::string in;
    char buffer[8192];
    while (true) {
      std::size_t headEnd;
      while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        in.append(buffer, static_cast<std::size_t>(n));
      }
      std::string head = in.substr(0, headEnd);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t length = 0;
      if (std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::stoul(head.substr(at + 17));
      }
      in.erase(0, headEnd + 4);
      while (in.size() < length) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        in.append(buffer, static_cast<std::size_t>(n));
      }
      std::string body = in.substr(0, length);
      in.erase(0, length);
      Response reply = handler_(body);
      if (!sendAll(fd, reply.head)) return;
      for (std::size_t i = 0; i < reply.repeat; ++i) {
        if (!sendAll(fd, reply.chunk)) return;
      }
      if (reply.close) return;
    }
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0}, finished_{0};
  std::atomic<std::size_t> sent_{0};
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::jthread> connections_;
  std::jthread acceptor_;
};

Response reply(int status, const std::string& body) {
  return {.head = "HTTP/1.1 " + std::to_string(status) +
                  " X\r\nContent-Type: application/timestamp-reply" +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
          .chunk = body};
}

// A TSA in the test process: a self-signed time-stamping certificate and
// OpenSSL's responder.
class Signer : public testing::InProcessTSA {
 public:
  Signer() : InProcessTSA(7, {{"CN", "Test-TSA"}}, "1.3.6.1.4.1.32473.1.1") {}
};

// DER header at pos: its size and the length of the content.
std::pair<std::size_t, std::size_t> header(const std::string& der, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(der.at(i)); };
  if (byte(pos + 1) < 0x80) return {2, byte(pos + 1)};
  std::size_t count = byte(pos + 1) & 0x7f, length = 0;
  for (std::size_t i = 0; i < count; ++i) length = length << 8 | byte(pos + 2 + i);
  return {2 + count, length};
}

std::string longLength(std::size_t length, std::size_t bytes) {
  std::string out(1, static_cast<char>(0x80 | bytes));
  for (std::size_t i = bytes; i-- > 0;)
    out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  return out;
}

struct Reencoded {
  std::string response;
  std::string token;  // the token's bytes inside response
};

// The same response with the token's length written in five bytes instead
// of the shortest form: valid BER that DER re-encoding would change, and
// outside the signed data, so the signature still holds.
Reencoded withLongTokenLength(const std::string& der) {
  auto [outerHead, outerLength] = header(der, 0);
  auto [statusHead, statusLength] = header(der, outerHead);
  std::size_t tokenAt = outerHead + statusHead + statusLength;
  auto [tokenHead, tokenLength] = header(der, tokenAt);
  std::string token = der.substr(tokenAt, 1) + longLength(tokenLength, 4) +
                      der.substr(tokenAt + tokenHead, tokenLength);
  std::string content = der.substr(outerHead, statusHead + statusLength) + token;
  return {"\x30" + longLength(content.size(), 2) + content, token};
}

std::string digest() { return core::sha256("Metadaten eines Beitrags"); }

// The process's peak resident set so far.
std::size_t peakRSSBytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

TEST(TimestampClient, RepliesAreCappedAtOneMebibyte) {
  struct Case {
    const char* name;
    Response response;
  };
  const std::string chunk(64 * 1024, 'A');
  const Case cases[] = {
      {"2 MiB announced",
       {.head = "HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n",
        .chunk = chunk,
        .repeat = 32,
        .close = true}},
      // Without a length the reply runs until the server closes: 4 GiB here.
      {"endless",
       {.head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
        .chunk = chunk,
        .repeat = 65536,
        .close = true}},
      {"endless error status",
       {.head = "HTTP/1.1 500 Error\r\nConnection: close\r\n\r\n",
        .chunk = chunk,
        .repeat = 65536,
        .close = true}},
  };
  const std::size_t peakBefore = peakRSSBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const std::string&) { return c.response; });
    auto token = HTTPTimestamper(server.url()).Timestamp(core::Context::background(), digest());
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message(),
              "evidence: TSA-Response lesen: reply larger than 1048576 bytes");
    // The client stopped reading: beyond the cap, only what the kernel's
    // socket buffers took was sent.
    ASSERT_TRUE(server.quiet(std::chrono::seconds(10)));
    EXPECT_LT(server.bytesSent(), 16u << 20);
  }
  EXPECT_LT(peakRSSBytes() - peakBefore, 32u << 20);
}

TEST(TimestampClient, ErrorTextsQuoteAShortExcerptOfTheBody) {
  // 'x' then 300 two-byte characters: byte 200 is inside a character.
  std::string body = "x";
  for (int i = 0; i < 300; ++i) body += "ä";
  LoopbackServer server([&](const std::string&) { return reply(503, body); });
  auto token = HTTPTimestamper(server.url()).Timestamp(core::Context::background(), digest());
  ASSERT_FALSE(token);
  std::string expected = "x";
  for (int i = 0; i < 99; ++i) expected += "ä";
  EXPECT_EQ(token.error().message(), "evidence: TSA-Status 503: " + expected + "…");
}

TEST(TimestampClient, ConsecutiveExchangesReuseTheConnection) {
  Signer signer;
  LoopbackServer server([&](const std::string& body) { return reply(200, signer.respond(body)); });
  HTTPTimestamper timestamper(server.url());
  for (int i = 0; i < 3; ++i) {
    auto token = timestamper.Timestamp(core::Context::background(), digest());
    ASSERT_TRUE(token) << token.error().message();
  }
  EXPECT_EQ(server.accepted(), 1);

  // Concurrent exchanges each hold a connection of their own and give it
  // back for the next.
  constexpr int kThreads = 6;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          if (!timestamper.Timestamp(core::Context::background(), digest())) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_LE(server.accepted(), 1 + kThreads);
}

// A reply from an authority whose clock is centuries off carries no
// evidence; the client says why.
TEST(TimestampClient, RefusesAGenTimeOutsideTheAcceptedYears) {
  Signer signer;
  signer.setGenTime(20000000000);
  LoopbackServer server([&](const std::string& body) { return reply(200, signer.respond(body)); });
  auto token = HTTPTimestamper(server.url()).Timestamp(core::Context::background(), digest());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(),
            "evidence: TSA-Response parse: TSTInfo genTime 2603-10-11T11:33:20Z is outside the "
            "years 2000 to 2200");
}

TEST(TimestampClient, StoresTheTokenBytesAsSent) {
  Signer signer;
  std::mutex mutex;
  std::string sentToken;
  LoopbackServer server([&](const std::string& body) {
    Reencoded r = withLongTokenLength(signer.respond(body));
    std::lock_guard hold(mutex);
    sentToken = r.token;
    return reply(200, r.response);
  });
  auto token = HTTPTimestamper(server.url()).Timestamp(core::Context::background(), digest());
  ASSERT_TRUE(token) << token.error().message();
  std::lock_guard hold(mutex);
  EXPECT_EQ(*token, sentToken);

  // The test means something only if OpenSSL's own encoding differs.
  const auto* p = reinterpret_cast<const unsigned char*>(sentToken.data());
  PKCS7* parsed = d2i_PKCS7(nullptr, &p, static_cast<long>(sentToken.size()));
  ASSERT_NE(parsed, nullptr);
  unsigned char* der = nullptr;
  int n = i2d_PKCS7(parsed, &der);
  std::string canonical(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  PKCS7_free(parsed);
  EXPECT_NE(canonical, sentToken);
  EXPECT_LT(canonical.size(), sentToken.size());

  auto again = parseToken(*token);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->hashedMessage, digest());
  EXPECT_FALSE(parseToken(*token + "X"));
}

}  // namespace
}  // namespace postwach::evidence
