#include "web/transport.h"

#include <sys/socket.h>

#include <utility>  // Boost 1.74 relies on it without including it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.h"
#include "web/fiber_loop.h"
#include "web/router.h"
#include "web/site_security.h"
#include "web/static_files.h"

namespace postwach::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// A socket bound to its io_context's concrete executor: no type erasure on
// the per-request path.
using Socket = tcp::socket::rebind_executor<asio::io_context::executor_type>::other;
using Clock = std::chrono::steady_clock;

class Connection;

// During a stop, how long a request header that has begun to arrive may
// take to complete.
constexpr std::chrono::seconds kHeaderGraceWhileStopping{2};

// Time-outs without a timer per connection: each connection keeps a
// deadline, and once a second the sweeper of its I/O context closes the
// connections whose deadline has passed. Everything here runs on the
// context's one thread.
class Sweeper {
 public:
  explicit Sweeper(asio::io_context& context) : timer_(context) {}
  void start() { schedule(); }
  void add(std::weak_ptr<Connection> connection) { connections_.push_back(std::move(connection)); }
  Clock::time_point now() const { return now_; }
  // For a stop: ends the connections between requests; ends all of them.
  void closeIdle();
  void abandonAll();

 private:
  void schedule() {
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      now_ = Clock::now();
      schedule();
      sweep();
    });
  }
  void sweep();

  asio::steady_timer timer_;
  std::vector<std::weak_ptr<Connection>> connections_;
  Clock::time_point now_ = Clock::now();
};

// Runs blocking handlers off the I/O threads. Threads are started when a
// job finds none idle, up to maxThreads, so a quiet service keeps a few and
// the memory every thread holds (its stack, its allocator caches) follows
// the most jobs that ever ran at once rather than the largest number the
// pool allows.
class WorkerPool {
 public:
  // Throws when not even the first thread can be started.
  explicit WorkerPool(int maxThreads)
      : maxThreads_(static_cast<std::size_t>(std::max(1, maxThreads))) {
    threads_.emplace_back([this](std::stop_token stop) { work(stop); });
  }
  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (auto& t : threads_) t.request_stop();
    }
    wake_.notify_all();
  }

  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (jobs_.size() > idle_ && threads_.size() < maxThreads_ && !stopping_) startThread();
    }
    wake_.notify_one();
  }

 private:
  // With the mutex held. When no thread can be started the job waits for
  // one of the running threads.
  void startThread() {
    try {
      threads_.emplace_back([this](std::stop_token stop) { work(stop); });
    } catch (const std::exception& e) {
      core::logLine(std::string("http: worker thread not started: ") + e.what());
    }
  }

  void work(std::stop_token stop) {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        bool got = wake_.wait(lock, stop, [this] { return !jobs_.empty(); });
        --idle_;
        if (!got) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (const std::exception& e) {
        core::logLine(std::string("http: worker: ") + e.what());
      } catch (...) {
        core::logLine("http: worker: unknown exception");
      }
    }
  }

  const std::size_t maxThreads_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;  // threads waiting for a job
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

// What a stop needs to know: whether one is under way, and how many
// connections are still open. Shared for the same reason as the body bytes.
struct Lifecycle {
  std::atomic<bool> draining{false};
  std::atomic<std::size_t> connections{0};
};

struct Shared {
  const Router& router;
  TransportOptions options;
  WorkerPool& workers;
  WorkerPool& outsideWorkers;
  // Bytes held by every connection's body; shared, because a connection
  // may outlive this record when the server stops.
  std::shared_ptr<std::atomic<std::size_t>> bodyBytes;
  std::shared_ptr<Lifecycle> lifecycle;
};

// The client's IP address; an IPv4 client of a dual-stack listener in its
// IPv4 form.
std::string peerAddress(const Socket& socket) {
  beast::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, Sweeper& sweeper, FiberLoop& fibers, const Shared& shared)
      : socket_(std::move(socket)),
        sweeper_(sweeper),
        fibers_(fibers),
        shared_(shared),
        peerAddress_(peerAddress(socket_)),
        bodyBytes_(shared.bodyBytes),
        lifecycle_(shared.lifecycle) {
    ++lifecycle_->connections;
  }
  ~Connection() {
    releaseBody();
    --lifecycle_->connections;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Clock::time_point deadline() const { return deadline_; }
  void expire() { doClose(); }

  // A stop began: a connection that waits for a request, with nothing of
  // one received yet, ends now; one whose request header is on its way
  // gets a moment to complete it, so that a client that never does cannot
  // hold the stop for the whole drain time.
  void closeIfIdle() {
    if (!idle_) return;
    if (!requestArriving()) return doClose();
    deadline_ = std::min(deadline_, sweeper_.now() + kHeaderGraceWhileStopping);
  }

  // The drain time is over: the request in flight is stopped and the
  // connection closed at once.
  void abandon() {
    stop_.request_stop();
    unreadInput_ = false;
    doClose();
  }

  void run() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      self->sweeper_.add(self);
      self->doRead();
    });
  }

 private:
  void doRead() {
    // The previous request is answered: its body and response go now, not
    // when the next request arrives on this keep-alive connection.
    request_ = Request{};
    out_ = {};
    releaseBody();
    parser_.reset();
    // During a stop no further request is read, unless one is already
    // here: the client sent it before it could know.
    if (lifecycle_->draining.load(std::memory_order_relaxed) && !requestArriving()) {
      return doClose();
    }
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(shared_.options.headerLimit));
    // The route decides the body limit once the header is read; until then
    // a declared length must not end the request before a guard can answer.
    // (Beast 1.74 compares a declared length against an unset limit as if
    // it were zero, so "no limit" is the largest one.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    deadline_ = sweeper_.now() + shared_.options.idleTimeout;
    if (lifecycle_->draining.load(std::memory_order_relaxed)) {
      deadline_ = std::min(deadline_, sweeper_.now() + kHeaderGraceWhileStopping);
    }
    idle_ = true;
    http::async_read_header(socket_, buffer_, *parser_,
                            beast::bind_front_handler(&Connection::onHeader, shared_from_this()));
  }

  void onHeader(beast::error_code ec, std::size_t) {
    idle_ = false;
    if (ec == http::error::header_limit) {
      if (requestLineComplete()) return replyAndClose(431, "Request Header Fields Too Large");
      return replyAndClose(414, "URI Too Long");
    }
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      return doClose();
    }
    if (ec) return replyAndClose(400, "Bad Request");

    const auto& head = parser_->get();
    if (head.target().size() > shared_.options.targetLimit) return replyAndClose(414, "URI Too Long");
    // A transfer coding other than a final "chunked" leaves the body's end
    // unknown; reading on would take body bytes for the next request.
    if (head.count(http::field::transfer_encoding) > 0 && !parser_->chunked()) {
      return replyAndClose(400, "Bad Request");
    }
    request_ = Request{};
    request_.method = std::string(head.method_string());
    request_.peerAddress = peerAddress_;
    if (!splitTarget(head.target())) return replyAndClose(400, "Bad Request");
    for (const auto& field : head) {
      request_.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    match_ = shared_.router.match(request_);
    // Only handlers that may block watch for the client going away.
    if (match_.route && match_.route->blocking) {
      stop_ = std::stop_source();
      request_.context.stop = stop_.get_token();
    }
    // A body over the route's limit is not read: the handler learns of it
    // and answers as it would for a form it cannot parse (or a guard first
    // refuses the request).
    std::size_t limit = match_.route ? match_.route->bodyLimit : kNoBody;
    if (auto length = parser_->content_length(); length && *length > limit) {
      return bodyOverLimit();
    }
    parser_->body_limit(limit);

    if (parser_->is_done()) return onBodyComplete();
    bodyDeadline_ = sweeper_.now() + shared_.options.bodyTimeout;
    deadline_ = std::min(sweeper_.now() + shared_.options.bodyIdleTimeout, bodyDeadline_);
    if (beast::iequals(head[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                               [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (ec) return self->doClose();
                                 self->readBody();
                               });
    }
    readBody();
  }

  // The body is read piece by piece so that every piece moves the
  // inactivity deadline: a slow but steady upload is not cut off.
  void readBody() {
    http::async_read_some(socket_, buffer_, *parser_,
                          beast::bind_front_handler(&Connection::onBodyPart, shared_from_this()));
  }

  void onBodyPart(beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit) return bodyOverLimit();
    if (ec) return doClose();
    if (!chargeBody(parser_->get().body().size())) return bodyOverMemory();
    if (parser_->is_done()) return onBodyComplete();
    deadline_ = std::min(sweeper_.now() + shared_.options.bodyIdleTimeout, bodyDeadline_);
    readBody();
  }

  // Bytes of a request have been parsed (the parser takes the request
  // line before the header is complete), are buffered or wait in the socket.
  bool requestArriving() const {
    beast::error_code ec;
    return (parser_ && parser_->got_some()) || buffer_.size() > 0 || socket_.available(ec) > 0;
  }

  // The parser takes the request line as soon as it is complete, so a
  // target in the parsed header means the header fields were too long.
  bool requestLineComplete() const { return !parser_->get().target().empty(); }

  void bodyOverLimit() {
    request_.bodyTooLarge = true;
    keepAlive_ = false;
    unreadInput_ = true;
    dispatch();
  }

  // Counts the body read so far against the limit all connections share;
  // false when it does not fit.
  bool chargeBody(std::size_t size) {
    if (size <= bodyCharged_) return true;
    std::size_t more = size - bodyCharged_;
    std::size_t used = bodyBytes_->load(std::memory_order_relaxed);
    do {
      if (used + more > shared_.options.bodyMemoryLimit) return false;
    } while (!bodyBytes_->compare_exchange_weak(used, used + more, std::memory_order_relaxed));
    bodyCharged_ = size;
    return true;
  }

  void releaseBody() {
    bodyBytes_->fetch_sub(bodyCharged_, std::memory_order_relaxed);
    bodyCharged_ = 0;
  }

  // The bodies of all connections together would go over the shared
  // limit: what was read of this one is freed, the client may retry.
  void bodyOverMemory() {
    parser_.reset();
    releaseBody();
    unreadInput_ = true;
    keepAlive_ = false;
    Response res;
    writeError(res, 503, "503 Service Unavailable");
    res.headers.set("Retry-After", "5");
    SiteSecurity::addHeaders(res);
    send(std::move(res));
  }

  void onBodyComplete() {
    request_.body = std::move(parser_->get().body());
    keepAlive_ = parser_->keep_alive();
    dispatch();
  }

  void dispatch() {
    deadline_ = Clock::time_point::max();  // the handler takes as long as it takes

    if (!match_.route || !match_.route->blocking) {
      Response response;
      runHandler(response);
      return send(std::move(response));
    }
    watchDisconnect();
    if (match_.route->inFiber && request_.body.size() <= kFormBodyLimit) {
      return fibers_.start([self = shared_from_this()] {
        Response response;
        self->runHandler(response);
        self->send(std::move(response));
      });
    }
    WorkerPool& pool = match_.route->waitsOnOutside ? shared_.outsideWorkers : shared_.workers;
    pool.submit([self = shared_from_this()] {
      Response response;
      self->runHandler(response);
      asio::post(self->socket_.get_executor(), [self, response = std::move(response)]() mutable {
        self->send(std::move(response));
      });
    });
  }

  // Runs the router's answer; an exception from a handler is a fault that
  // ends this request only: it is logged and the connection closed.
  void runHandler(Response& res) {
    const Clock::time_point started = Clock::now();
    try {
      shared_.router.serve(match_, request_, res);
    } catch (const std::exception& e) {
      core::logLine("http: panic serving " + remoteAddress() + ": " + e.what());
      res.abort = true;
    } catch (...) {
      core::logLine("http: panic serving " + remoteAddress() + ": unknown exception");
      res.abort = true;
    }
    const RouteObserver& observe =
        match_.route ? match_.route->observe : shared_.router.unmatchedObserver();
    if (observe) observe(res.abort ? 500 : res.status, Clock::now() - started);
  }

  // While a handler runs, a readable socket that yields end-of-stream means
  // the client has gone: the request's context is stopped.
  void watchDisconnect() {
    watching_ = true;
    socket_.async_wait(
        tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
          if (ec == asio::error::operation_aborted || !self->watching_) return;
          if (!ec) {
            char byte;
            ssize_t n = ::recv(self->socket_.native_handle(), &byte, 1,
                               MSG_PEEK | MSG_DONTWAIT);
            if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return;
          }
          self->stop_.request_stop();
        });
  }

  void send(Response&& res) {
    if (watching_) {
      watching_ = false;
      beast::error_code ignored;
      socket_.cancel(ignored);
    }
    if (res.abort) return doClose();
    out_ = {};
    out_.version(11);
    out_.result(static_cast<unsigned>(res.status));
    try {
      // A field the HTTP library cannot hold (over 64 KiB) throws; the
      // answer is then lost, but only this connection ends.
      for (const auto& [name, value] : res.headers.fields()) out_.insert(name, value);
    } catch (const std::exception& e) {
      core::logLine("http: response to " + remoteAddress() + " dropped: " + e.what());
      return doClose();
    }
    if (!res.headers.has("Content-Type") && !res.body.empty()) {
      out_.set(http::field::content_type, detectContentType(res.body));
    }
    if (lifecycle_->draining.load(std::memory_order_relaxed)) keepAlive_ = false;
    out_.keep_alive(keepAlive_);
    // A 304 describes the representation it stands for; a length of zero
    // would misstate it, so it carries none (nor does a 204).
    if (res.status != 304 && res.status != 204) out_.content_length(res.body.size());
    if (request_.method != "HEAD") out_.body() = std::move(res.body);
    deadline_ = sweeper_.now() + shared_.options.writeTimeout;
    http::async_write(socket_, out_,
                      beast::bind_front_handler(&Connection::onWrite, shared_from_this()));
  }

  void onWrite(beast::error_code ec, std::size_t) {
    if (ec || !keepAlive_) return doClose();
    doRead();
  }

  // An error answer ends the connection; the rest of the request (a header
  // over the limit, say) may still be on its way, so the input is drained
  // before closing, lest the reset destroy the answer.
  void replyAndClose(int status, std::string_view text) {
    keepAlive_ = false;
    unreadInput_ = true;
    Response res;
    writeError(res, status, std::to_string(status) + " " + std::string(text));
    SiteSecurity::addHeaders(res);
    send(std::move(res));
  }

  void doClose() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (unreadInput_) return drain();
    socket_.close(ignored);
  }

  // The client may still be sending a body we did not read; closing now
  // would reset the connection and could destroy the answer on its way.
  // Read and discard for a short while first.
  void drain() {
    // Two seconds in all, however steadily the client keeps sending.
    if (unreadInput_) deadline_ = sweeper_.now() + std::chrono::seconds(2);
    unreadInput_ = false;
    drainBuffer_.resize(16384);
    socket_.async_read_some(asio::buffer(drainBuffer_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) {
                                beast::error_code ignored;
                                self->socket_.close(ignored);
                                return;
                              }
                              self->drain();
                            });
  }

  // Splits the request target into path and query; the absolute form
  // ("http://host/path") is reduced to its path.
  bool splitTarget(std::string_view target) {
    if (target.starts_with("http://") || target.starts_with("https://")) {
      std::size_t start = target.find("//") + 2;
      std::size_t slash = target.find('/', start);
      target = slash == std::string_view::npos ? "/" : target.substr(slash);
    }
    if (target.empty() || target.front() != '/') return false;
    std::size_t q = target.find('?');
    request_.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) request_.rawQuery = std::string(target.substr(q + 1));
    std::string ignored;
    return percentDecode(request_.path, ignored);
  }

  std::string remoteAddress() const {
    beast::error_code ec;
    auto endpoint = socket_.remote_endpoint(ec);
    if (ec) return "unknown";
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
  }

  Socket socket_;
  Sweeper& sweeper_;
  FiberLoop& fibers_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point bodyDeadline_ = Clock::time_point::max();
  const Shared& shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request request_;
  Router::Match match_;
  http::response<http::string_body> out_;
  std::stop_source stop_;
  bool keepAlive_ = true;
  bool watching_ = false;
  bool unreadInput_ = false;
  bool idle_ = false;  // waiting for the next request's header
  std::string peerAddress_;
  std::vector<char> drainBuffer_;
  std::shared_ptr<std::atomic<std::size_t>> bodyBytes_;
  std::size_t bodyCharged_ = 0;  // this connection's part of *bodyBytes_
  std::shared_ptr<Lifecycle> lifecycle_;
};

void Sweeper::sweep() {
  std::erase_if(connections_, [this](const std::weak_ptr<Connection>& weak) {
    auto connection = weak.lock();
    if (!connection) return true;
    if (connection->deadline() < now_) connection->expire();
    return false;
  });
}

void Sweeper::closeIdle() {
  for (const auto& weak : connections_) {
    if (auto connection = weak.lock()) connection->closeIfIdle();
  }
}

void Sweeper::abandonAll() {
  for (const auto& weak : connections_) {
    if (auto connection = weak.lock()) connection->abandon();
  }
}

// One I/O context with its sweeper and request fibers, run by one thread.
// The fibers are declared first so that they go last: what a suspended
// fiber holds on its stack stays valid while the context is torn down.
struct IoThread {
  explicit IoThread(WorkerPool& aside)
      : fibers(context, [&aside](std::function<void()> job) { aside.submit(std::move(job)); }) {}
  FiberLoop fibers;
  asio::io_context context{1};
  Sweeper sweeper{context};
};

// After the contexts stopped: fibers still suspended (requests abandoned
// at the end of the drain time) are let run to their end, their waits now
// failing at once, so that what they hold is given back.
void endFibers(std::vector<std::unique_ptr<IoThread>>& threads) {
  for (auto& thread : threads) {
    thread->fibers.closeWaits();
    thread->context.restart();
    const Clock::time_point until = Clock::now() + std::chrono::seconds(2);
    while (thread->fibers.active() > 0 && Clock::now() < until) {
      thread->context.run_for(std::chrono::milliseconds(10));
    }
  }
}

// Runs an I/O context until it is stopped. An exception from one of its
// handlers ends only the connection that handler belonged to (its last
// reference goes with the handler); it is logged, and the context runs on.
void runContext(asio::io_context& context) {
  while (true) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      core::logLine(std::string("http: connection ended by a fault: ") + e.what());
    } catch (...) {
      core::logLine("http: connection ended by a fault: unknown exception");
    }
  }
}

bool temporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec.value() == ENFILE;
}

// Accepts connections and hands each to one of the I/O contexts in turn;
// every context is run by one thread, so a connection needs no strand.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(std::vector<std::unique_ptr<IoThread>>& threads, tcp::acceptor acceptor,
           const Shared& shared)
      : threads_(threads), acceptor_(std::move(acceptor)), shared_(shared),
        retry_(threads.front()->context) {}

  void accept() {
    target_ = threads_[next_++ % threads_.size()].get();
    acceptor_.async_accept(target_->context,
                           beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
  }

  // Stops accepting; connecting clients are refused from now on.
  void close() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  }

  std::optional<beast::error_code> failure;

 private:
  void onAccept(beast::error_code ec, Socket socket) {
    if (shared_.lifecycle->draining.load()) return;
    if (ec) {
      if (temporaryAcceptError(ec)) {
        retry_.expires_after(std::chrono::milliseconds(50));
        retry_.async_wait([self = shared_from_this()](beast::error_code) { self->accept(); });
        return;
      }
      failure = ec;
      for (auto& thread : threads_) thread->context.stop();
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    // Whatever happens to this connection, the listener keeps accepting.
    try {
      std::make_shared<Connection>(std::move(socket), target_->sweeper, target_->fibers, shared_)
          ->run();
    } catch (const std::exception& e) {
      core::logLine(std::string("http: accepted connection dropped: ") + e.what());
    }
    accept();
  }

  std::vector<std::unique_ptr<IoThread>>& threads_;
  IoThread* target_ = nullptr;
  tcp::acceptor acceptor_;
  const Shared& shared_;
  asio::steady_timer retry_;
  std::size_t next_ = 0;
};

// Ends serving after a stop: the listener closes, connections between
// requests end, and the others get the drain time to finish. It runs on the
// first I/O context and stops every context when it is done.
class Stopper {
 public:
  Stopper(std::vector<std::unique_ptr<IoThread>>& threads, Listener& listener, Lifecycle& lifecycle,
          std::chrono::milliseconds drainTimeout)
      : threads_(threads),
        listener_(listener),
        lifecycle_(lifecycle),
        drainTimeout_(drainTimeout),
        timer_(threads.front()->context) {}

  void begin() {
    if (begun_) return;
    begun_ = true;
    lifecycle_.draining = true;
    listener_.close();
    forEachSweeper(&Sweeper::closeIdle);
    deadline_ = Clock::now() + drainTimeout_;
    poll();
  }

  // Connections that were still open when the drain time ran out.
  std::size_t abandoned() const { return abandoned_; }

 private:
  // Requests that were stopped get this long to give their worker back.
  static constexpr auto kAbandonGrace = std::chrono::seconds(2);

  void poll() {
    if (lifecycle_.connections.load() == 0) return stopAll();
    if (Clock::now() >= deadline_) {
      if (abandoned_ > 0) return stopAll();
      abandoned_ = lifecycle_.connections.load();
      forEachSweeper(&Sweeper::abandonAll);
      deadline_ = Clock::now() + kAbandonGrace;
    }
    timer_.expires_after(std::chrono::milliseconds(20));
    timer_.async_wait([this](beast::error_code ec) {
      if (!ec) poll();
    });
  }

  // Every connection lives on the thread of its context, so each sweeper
  // is reached there.
  void forEachSweeper(void (Sweeper::*step)()) {
    for (auto& thread : threads_) {
      asio::post(thread->context, [sweeper = &thread->sweeper, step] { (sweeper->*step)(); });
    }
  }

  void stopAll() {
    for (auto& thread : threads_) thread->context.stop();
  }

  std::vector<std::unique_ptr<IoThread>>& threads_;
  Listener& listener_;
  Lifecycle& lifecycle_;
  std::chrono::milliseconds drainTimeout_;
  asio::steady_timer timer_;
  Clock::time_point deadline_;
  bool begun_ = false;
  std::size_t abandoned_ = 0;
};

// System error texts in the usual lower-case form ("address already in use").
std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

core::Result<unsigned short> parsePort(std::string_view port) {
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value > 65535) {
    return core::fail("unknown port");
  }
  return static_cast<unsigned short>(value);
}

// Opens a listening socket; an empty host listens on every interface, IPv6
// and IPv4 alike where the system allows.
core::Result<tcp::acceptor> listen(asio::io_context& ioc, const std::string& address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return core::fail("listen tcp " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  auto port = parsePort(std::string_view(address).substr(colon + 1));
  if (!port) return core::fail("listen tcp " + address + ": " + port.error().message());

  beast::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), *port);
  } else {
    auto ip = asio::ip::make_address(host, ec);
    if (ec) return core::fail("listen tcp " + address + ": " + ec.message());
    endpoint = tcp::endpoint(ip, *port);
  }
  tcp::acceptor acceptor(ioc);
  acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 on this host
    endpoint = tcp::endpoint(tcp::v4(), *port);
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
  }
  if (!ec && endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  std::string step;
  if (!ec) {
    step = "bind: ";
    acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    step = "listen: ";
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) return core::fail("listen tcp " + address + ": " + step + lowerFirst(ec.message()));
  return acceptor;
}

}  // namespace

core::Status ListenAndServe(const std::string& address, const Router& router,
                            TransportOptions options, std::stop_token stop) {
  int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int ioThreads = options.ioThreads > 0 ? options.ioThreads : cores;
  int workerThreads = options.workerThreads > 0 ? options.workerThreads : defaultWorkerThreads(cores);
  int outsideThreads =
      options.outsideWorkerThreads > 0 ? options.outsideWorkerThreads : kDefaultOutsideWorkerThreads;

  // The contexts go last: a job still on a worker posts its answer there.
  std::vector<std::unique_ptr<IoThread>> io;
  WorkerPool workers(workerThreads);
  WorkerPool outsideWorkers(outsideThreads);
  // Work the fibers put aside has a pool of its own: a fiber that holds a
  // database connection while its work waits must never wait behind
  // handlers that wait for that connection.
  WorkerPool asideWorkers(workerThreads);
  for (int i = 0; i < ioThreads; ++i) io.push_back(std::make_unique<IoThread>(asideWorkers));
  auto acceptor = listen(io.front()->context, address);
  if (!acceptor) return std::unexpected(std::move(acceptor.error()));

  Shared shared{.router = router,
                .options = options,
                .workers = workers,
                .outsideWorkers = outsideWorkers,
                .bodyBytes = std::make_shared<std::atomic<std::size_t>>(0),
                .lifecycle = std::make_shared<Lifecycle>()};
  auto listener = std::make_shared<Listener>(io, std::move(*acceptor), shared);
  listener->accept();
  for (auto& thread : io) thread->sweeper.start();
  Stopper stopper(io, *listener, *shared.lifecycle, options.drainTimeout);
  std::stop_callback onStop(
      stop, [&] { asio::post(io.front()->context, [&stopper] { stopper.begin(); }); });

  std::vector<std::jthread> threads;
  for (int i = 1; i < ioThreads; ++i) threads.emplace_back([&io, i] { runContext(io[i]->context); });
  runContext(io.front()->context);
  for (auto& thread : io) thread->context.stop();
  threads.clear();
  endFibers(io);
  if (listener->failure) return core::fail("accept tcp " + address + ": " + listener->failure->message());
  if (stopper.abandoned() > 0) {
    return core::fail("http: " + std::to_string(stopper.abandoned()) +
                      " connection(s) still busy when the drain time ran out; their requests "
                      "were stopped");
  }
  if (stop.stop_requested()) return {};
  return core::fail("http: server stopped");
}

}  // namespace postwach::web
