#include "httpcore/listener.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/context.h"
#include "base/format.h"
#include "httpcore/body.h"

namespace skelmir::httpcore {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Parser = http::request_parser<http::buffer_body>;

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr size_t kReadAhead = 64 * 1024;

std::chrono::nanoseconds Nanos(base::Duration d) { return std::chrono::nanoseconds(d); }

struct Conn {
  explicit Conn(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  bool busy = false;  // guarded by Impl::mu
};

// Reads the body of the current request from a worker thread while the
// connection's coroutine waits for the handler: nothing else touches the
// stream meanwhile.
class ConnBody final : public BodyStream {
 public:
  ConnBody(std::shared_ptr<Conn> conn, Parser* parser, bool expect_continue,
           std::chrono::steady_clock::time_point deadline)
      : conn_(std::move(conn)), parser_(parser), expect_continue_(expect_continue),
        deadline_(deadline) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (failed_) return base::Fail("http: request body unavailable");
    if (n == 0 || parser_->is_done()) return size_t{0};
    // One hand-over to the connection's strand fills as much of `buf` as
    // the body offers, so a large body costs few round trips.
    struct Outcome {
      size_t got = 0;
      boost::system::error_code ec;
    };
    auto fill = [this, buf, n]() -> asio::awaitable<Outcome> {
      Outcome out;
      if (expect_continue_) {
        expect_continue_ = false;
        conn_->stream.expires_at(deadline_);
        auto [ec, written] = co_await asio::async_write(
            conn_->stream, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
        if (ec) {
          out.ec = ec;
          co_return out;
        }
      }
      conn_->buffer.reserve(kReadAhead);
      while (out.got < n && !parser_->is_done()) {
        auto& body = parser_->get().body();
        body.data = buf + out.got;
        body.size = n - out.got;
        body.more = true;
        conn_->stream.expires_at(deadline_);
        auto [ec, read] = co_await http::async_read_some(conn_->stream, conn_->buffer, *parser_,
                                                          kTuple);
        out.got = n - parser_->get().body().size;
        if (ec && ec != http::error::need_buffer) {
          out.ec = ec;
          co_return out;
        }
      }
      co_return out;
    };
    try {
      Outcome out = asio::co_spawn(conn_->stream.get_executor(), fill, asio::use_future).get();
      if (out.ec) {
        failed_ = true;
        return base::Fail("http: read request body: " + out.ec.message());
      }
      return out.got;
    } catch (const std::exception& e) {
      failed_ = true;
      return base::Fail(std::string("http: read request body: ") + e.what());
    }
  }

 private:
  std::shared_ptr<Conn> conn_;
  Parser* parser_;
  bool expect_continue_;
  std::chrono::steady_clock::time_point deadline_;
  bool failed_ = false;
};

bool NoBodyStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

template <typename Message>
void CopyHeaders(const httpmsg::Response& res, Message& out) {
  for (const auto& [name, value] : res.headers.lines()) {
    out.insert(beast::string_view(name.data(), name.size()),
               beast::string_view(value.data(), value.size()));
  }
}

// One streamed answer in progress. The stream function runs on a thread
// of its own; everything else happens on the connection's strand.
struct StreamRun {
  StreamRun(std::shared_ptr<Conn> c, base::Context x, base::CancelFunc cancel_fn)
      : conn(std::move(c)), ctx(std::move(x)), cancel(std::move(cancel_fn)),
        finished(conn->stream.get_executor()) {}
  std::shared_ptr<Conn> conn;
  base::Context ctx;
  base::CancelFunc cancel;
  // Waits "forever"; cancelled on the strand once the stream function has
  // returned.
  asio::steady_timer finished;
  bool done = false;  // strand only
};

// Sends each piece through the connection's strand and waits for it.
class ConnStreamWriter final : public httpmsg::StreamWriter {
 public:
  ConnStreamWriter(std::shared_ptr<StreamRun> run, base::Duration timeout)
      : run_(std::move(run)), timeout_(timeout) {}

  bool Write(std::string_view bytes) override {
    if (broken_ || run_->ctx.Done()) return false;
    if (bytes.empty()) return true;
    Conn* conn = run_->conn.get();
    auto send = [conn, bytes, timeout = timeout_]() -> asio::awaitable<boost::system::error_code> {
      conn->stream.expires_after(Nanos(timeout));
      auto [ec, n] = co_await asio::async_write(conn->stream, asio::buffer(bytes.data(), bytes.size()),
                                                kTuple);
      co_return ec;
    };
    boost::system::error_code ec;
    try {
      ec = asio::co_spawn(conn->stream.get_executor(), send, asio::use_future).get();
    } catch (const std::exception&) {
      ec = asio::error::operation_aborted;
    }
    if (ec) {
      broken_ = true;
      run_->cancel();
      return false;
    }
    return true;
  }

 private:
  std::shared_ptr<StreamRun> run_;
  base::Duration timeout_;
  bool broken_ = false;
};

// Reads (and drops) whatever the client sends while its answer streams, to
// notice the end of the connection: EOF, a reset or the socket closed here.
asio::awaitable<void> WatchPeer(std::shared_ptr<StreamRun> run) {
  std::array<char, 512> scratch;
  for (;;) {
    auto [ec, n] = co_await run->conn->stream.socket().async_read_some(asio::buffer(scratch), kTuple);
    if (ec) break;
  }
  run->cancel();
}

void CloseSocket(Conn& conn) {
  boost::system::error_code ignored;
  conn.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  conn.stream.socket().close(ignored);
}

}  // namespace

struct Listener::Impl {
  Impl(httpmsg::Handler h, const ListenerOptions& o)
      : pool(static_cast<size_t>(std::max(1, o.worker_threads))),
        acceptor(io),
        handler(std::move(h)),
        options(o) {
    std::tie(streams_ctx, end_streams) = base::WithCancel(base::Context::Background());
  }

  asio::io_context io;
  asio::thread_pool pool;
  tcp::acceptor acceptor;
  httpmsg::Handler handler;
  ListenerOptions options;
  std::vector<std::thread> threads;
  uint16_t port = 0;
  bool started = false;
  bool shut = false;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;                   // guarded by mu
  std::set<std::shared_ptr<Conn>> conns;   // guarded by mu
  // Parent of every stream's context; Shutdown cancels it.
  base::Context streams_ctx;
  base::CancelFunc end_streams;

  asio::awaitable<void> Accept();
  asio::awaitable<void> Serve(std::shared_ptr<Conn> conn);
  asio::awaitable<bool> WriteResponse(Conn& conn, const httpmsg::Response& res, bool head,
                                      bool close);
  asio::awaitable<void> WritePlain(Conn& conn, int status, std::string_view text);
  asio::awaitable<void> ServeStream(std::shared_ptr<Conn> conn, httpmsg::Response res, bool head);
  void Forget(const std::shared_ptr<Conn>& conn);
  bool SetBusy(Conn& conn, bool busy);
};

asio::awaitable<void> Listener::Impl::Accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    auto conn = std::make_shared<Conn>(std::move(socket));
    {
      std::lock_guard lock(mu);
      if (stopping) continue;
      conns.insert(conn);
    }
    asio::co_spawn(conn->stream.get_executor(), Serve(conn), asio::detached);
  }
}

void Listener::Impl::Forget(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(mu);
  conns.erase(conn);
  cv.notify_all();
}

bool Listener::Impl::SetBusy(Conn& conn, bool busy) {
  std::lock_guard lock(mu);
  conn.busy = busy;
  return !stopping;
}

asio::awaitable<void> Listener::Impl::WritePlain(Conn& conn, int status, std::string_view text) {
  http::response<http::string_body> out{static_cast<http::status>(status), 11};
  out.set(http::field::content_type, "text/plain; charset=utf-8");
  out.set(http::field::connection, "close");
  out.body() = std::string(text) + "\n";
  out.prepare_payload();
  conn.stream.expires_after(Nanos(options.write_timeout));
  co_await http::async_write(conn.stream, out, kTuple);
}

asio::awaitable<bool> Listener::Impl::WriteResponse(Conn& conn, const httpmsg::Response& res,
                                                    bool head, bool close) {
  conn.stream.expires_after(Nanos(options.write_timeout));
  bool has_length = res.headers.Has("Content-Length");
  if (head || NoBodyStatus(res.status)) {
    http::response<http::empty_body> out;
    out.version(11);
    out.result(static_cast<unsigned>(res.status));
    CopyHeaders(res, out);
    if (!has_length && !NoBodyStatus(res.status)) out.content_length(res.body.size());
    out.keep_alive(!close);
    auto [ec, n] = co_await http::async_write(conn.stream, out, kTuple);
    co_return !ec;
  }
  http::response<http::string_body> out;
  out.version(11);
  out.result(static_cast<unsigned>(res.status));
  CopyHeaders(res, out);
  if (!has_length) out.content_length(res.body.size());
  out.body() = res.body;
  out.keep_alive(!close);
  auto [ec, n] = co_await http::async_write(conn.stream, out, kTuple);
  co_return !ec;
}

// A streamed answer: the head without a length (the body ends when the
// connection closes), then the stream function on a thread of its own
// while this coroutine watches the peer. Any end (the function returns,
// the client leaves, a write fails, Shutdown) cancels the stream's context
// and closes the socket; the thread is joined before the connection is
// forgotten, so Shutdown's wait covers every stream.
asio::awaitable<void> Listener::Impl::ServeStream(std::shared_ptr<Conn> conn, httpmsg::Response res,
                                                  bool head) {
  res.headers.Del("Content-Length");
  res.headers.Del("Transfer-Encoding");
  http::response<http::empty_body> out;
  out.version(11);
  out.result(static_cast<unsigned>(res.status));
  CopyHeaders(res, out);
  out.keep_alive(false);
  conn->stream.expires_after(Nanos(options.write_timeout));
  auto [ec, n] = co_await http::async_write(conn->stream, out, kTuple);
  if (ec || head || NoBodyStatus(res.status)) co_return;

  auto [ctx, cancel] = base::WithCancel(streams_ctx);
  auto run = std::make_shared<StreamRun>(conn, ctx, cancel);
  run->finished.expires_at(asio::steady_timer::time_point::max());
  base::DoneRegistration close_on_end = ctx.OnDone([conn] {
    asio::post(conn->stream.get_executor(), [conn] { CloseSocket(*conn); });
  });
  std::thread worker([run, fn = std::move(res.stream), timeout = options.write_timeout]() mutable {
    {
      ConnStreamWriter writer(run, timeout);
      try {
        fn(run->ctx, writer);
      } catch (...) {
      }
      fn = nullptr;  // frees what the stream held before the connection ends
    }
    asio::post(run->conn->stream.get_executor(), [run] {
      run->done = true;
      run->finished.cancel();
    });
  });
  asio::co_spawn(conn->stream.get_executor(), WatchPeer(run), asio::detached);
  while (!run->done) co_await run->finished.async_wait(kTuple);
  worker.join();  // already past its last step
  cancel();
}

asio::awaitable<void> Listener::Impl::Serve(std::shared_ptr<Conn> conn) {
  bool first = true;
  for (;;) {
    // Wait for the next request's first bytes under the idle limit (the
    // read-header limit for a new connection), then for the whole head.
    if (conn->buffer.size() == 0) {
      conn->stream.expires_after(Nanos(first ? options.read_header_timeout : options.idle_timeout));
      auto [ec, n] = co_await conn->stream.async_read_some(conn->buffer.prepare(4096), kTuple);
      if (ec) break;
      conn->buffer.commit(n);
    }
    first = false;
    auto started = std::chrono::steady_clock::now();
    auto parser = std::make_unique<Parser>();
    parser->header_limit(static_cast<uint32_t>(options.max_header_bytes));
    parser->body_limit(boost::none);
    conn->stream.expires_after(Nanos(options.read_header_timeout));
    auto [ec, n] = co_await http::async_read_header(conn->stream, conn->buffer, *parser, kTuple);
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await WritePlain(*conn, 431, "431 Request Header Fields Too Large");
      } else if (&ec.category() == &http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await WritePlain(*conn, 400, "400 Bad Request");
      }
      break;
    }
    if (!SetBusy(*conn, true)) break;

    const auto& head = parser->get();
    httpmsg::Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    for (const auto& field : head) {
      req.headers.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                      std::string_view(field.value().data(), field.value().size()));
    }
    req.host = req.headers.Get("Host");
    boost::system::error_code endpoint_ec;
    auto remote = conn->stream.socket().remote_endpoint(endpoint_ec);
    if (!endpoint_ec) {
      auto addr = remote.address();
      if (addr.is_v6()) {
        req.remote_addr = "[" + addr.to_string() + "]:" + std::to_string(remote.port());
      } else {
        req.remote_addr = addr.to_string() + ":" + std::to_string(remote.port());
      }
    }
    bool expect_continue = httpmsg::EqualFold(req.headers.Get("Expect"), "100-continue") &&
                           head.version() >= 11;
    bool is_head = req.method == "HEAD";
    bool keep_alive = head.keep_alive();
    AttachBody(req, std::make_shared<ConnBody>(conn, parser.get(), expect_continue,
                                               started + Nanos(options.read_timeout)));

    const httpmsg::Handler& h = handler;
    httpmsg::Response res = co_await asio::co_spawn(
        pool,
        [&h, &req]() -> asio::awaitable<httpmsg::Response> {
          httpmsg::Response r;
          try {
            h(req, r);
          } catch (...) {
            r = httpmsg::Response();
            httpmsg::PlainError(r, 500, "500 Internal Server Error");
          }
          co_return r;
        },
        asio::use_awaitable);
    req.values.clear();  // drops the body stream's hold on the connection

    bool stopping_now = !SetBusy(*conn, false);
    bool close = !keep_alive || !parser->is_done() || stopping_now ||
                 httpmsg::EqualFold(res.headers.Get("Connection"), "close");
    res.headers.Del("Connection");
    if (res.stream) {
      co_await ServeStream(conn, std::move(res), is_head);
      break;
    }
    bool ok = co_await WriteResponse(*conn, res, is_head, close);
    if (!ok || close) break;
  }
  boost::system::error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  conn->stream.close();
  Forget(conn);
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() { (void)Shutdown(0); }

base::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view host, uint16_t port,
                                                         httpmsg::Handler handler,
                                                         const ListenerOptions& options) {
  auto impl = std::make_unique<Impl>(std::move(handler), options);
  std::string where = base::Sprintf("listen tcp %s:%u", std::string(host).c_str(), port);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return base::Fail(where + ": " + ec.message());
  tcp::endpoint endpoint(address, port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(where + ": " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

uint16_t Listener::port() const { return impl_->port; }

void Listener::Start() {
  Impl& impl = *impl_;
  if (impl.started) return;
  impl.started = true;
  asio::co_spawn(impl.io, impl.Accept(), asio::detached);
  for (int i = 0; i < std::max(1, impl.options.io_threads); ++i) {
    impl.threads.emplace_back([&impl] { impl.io.run(); });
  }
}

base::Status Listener::Shutdown(base::Duration drain) {
  Impl& impl = *impl_;
  if (impl.shut) return base::Ok();
  impl.shut = true;
  auto close_conns = [&impl](bool idle_only) {
    std::lock_guard lock(impl.mu);
    for (const auto& conn : impl.conns) {
      if (idle_only && conn->busy) continue;
      asio::post(conn->stream.get_executor(), [conn] {
        boost::system::error_code ignored;
        conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        conn->stream.socket().close(ignored);
      });
    }
  };
  std::promise<void> closed;
  asio::post(impl.io, [&impl, &closed] {
    boost::system::error_code ignored;
    impl.acceptor.close(ignored);
    closed.set_value();
  });
  if (impl.started) closed.get_future().wait();
  {
    std::lock_guard lock(impl.mu);
    impl.stopping = true;
  }
  impl.end_streams();
  close_conns(true);
  bool drained = true;
  {
    std::unique_lock lock(impl.mu);
    drained = impl.cv.wait_for(lock, Nanos(drain), [&impl] { return impl.conns.empty(); });
  }
  if (!drained) {
    close_conns(false);
    std::unique_lock lock(impl.mu);
    impl.cv.wait_for(lock, std::chrono::seconds(5), [&impl] { return impl.conns.empty(); });
  }
  impl.pool.join();
  impl.io.stop();
  for (auto& t : impl.threads) t.join();
  impl.threads.clear();
  if (!drained) return base::Fail("http: server drain timed out");
  return base::Ok();
}

}  // namespace skelmir::httpcore
