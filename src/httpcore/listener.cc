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
// Body reads grow the buffer by at least this much and at most kMaxPiece.
constexpr size_t kMinPiece = 4096;
constexpr size_t kMaxPiece = 1024 * 1024;
// A handler whose body keeps falling short of what it asks for is not run
// more often than this; the last run keeps its answer.
constexpr int kMaxRuns = 4;
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
constexpr auto kLastAcceptPause = std::chrono::seconds(1);

std::chrono::nanoseconds Nanos(base::Duration d) { return std::chrono::nanoseconds(d); }

// Where a connection stands, for Shutdown.
enum class Phase {
  kIdle,     // between requests, or reading a head: closed at once
  kBody,     // reading a body with no handler running: given a grace
  kHandler,  // a handler runs or its answer is written: waited for
};

struct Conn {
  explicit Conn(tcp::socket socket) : stream(std::move(socket)), cut(stream.get_executor()) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  asio::steady_timer cut;  // Shutdown's grace for a body still arriving; strand only
  bool cut_armed = false;  // strand only
  Phase phase = Phase::kIdle;  // guarded by Impl::mu
};

// The origin-form target ("/p?q") of an absolute-form one
// ("http://host/p?q") whose authority is `host`; nothing otherwise.
std::optional<std::string> OriginForm(std::string_view target, std::string_view host) {
  size_t sep = target.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = target.substr(0, sep);
  if (!httpmsg::EqualFold(scheme, "http") && !httpmsg::EqualFold(scheme, "https")) return std::nullopt;
  std::string_view rest = target.substr(sep + 3);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty() || host.empty() || !httpmsg::EqualFold(authority, host)) return std::nullopt;
  if (end == std::string_view::npos) return std::string("/");
  std::string out(rest.substr(end));
  if (out.front() == '?') out.insert(out.begin(), '/');
  return out;
}

// Why a parsed head is refused, beyond what the parser itself checks;
// empty when it is accepted. `raw` is the head as received.
std::string_view Refusal(std::string_view raw, const httpmsg::Header& headers) {
  for (size_t i = raw.find('\n'); i != std::string_view::npos && i + 1 < raw.size();
       i = raw.find('\n', i + 1)) {
    if (raw[i + 1] == ' ' || raw[i + 1] == '\t') return "folded header line";
  }
  if (headers.Values("Host").size() > 1) return "repeated Host";
  std::vector<std::string> codings = headers.Values("Transfer-Encoding");
  if (!codings.empty() && (codings.size() > 1 || !httpmsg::EqualFold(codings.front(), "chunked"))) {
    return "unsupported transfer coding";
  }
  return {};
}

// The body of the request being served. The connection's coroutine fills
// it between handler runs; a handler reads it from memory while the
// coroutine waits for the handler, so the two never touch it at once.
class ConnBody final : public BodyStream {
 public:
  // Filled by the coroutine: Room(n) gives space for n more bytes after
  // those that have arrived, Arrived(k) counts k of them in.
  char* Room(size_t n) {
    if (store_.size() < size_ + n) store_.resize(size_ + n);  // grows only, so each byte is cleared once
    return store_.data() + size_;
  }
  void Arrived(size_t k) { size_ += k; }
  size_t size() const { return size_; }
  bool complete = false;   // every byte of the body has arrived
  std::string failure;     // why reading stopped early, or empty
  // Left by a handler run that asked for bytes that have not arrived: how
  // many bytes from the start of the body it wants in hand.
  uint64_t wanted = 0;
  bool pending = false;

  void StartRun() {
    offset_ = 0;
    pending = false;
    reached_end_ = false;
  }
  // The handler read the body to its end (not only up to a limit).
  bool Consumed() const { return reached_end_ || (complete && size_ == 0); }

  base::Status Prepare(uint64_t bytes) override {
    if (complete || !failure.empty() || size_ - offset_ >= bytes) return base::Ok();
    Want(offset_ + bytes);
    return base::Fail(ErrBodyPending);
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    if (offset_ < size_) {
      size_t k = std::min(n, size_ - offset_);
      std::copy_n(store_.data() + offset_, k, buf);
      offset_ += k;
      return k;
    }
    if (complete) {
      reached_end_ = true;
      return size_t{0};
    }
    if (!failure.empty()) return base::Fail(failure);
    Want(offset_ + n);
    return base::Fail(ErrBodyPending);
  }

  std::optional<std::string> TakeRest(uint64_t cap) override {
    if (!complete || offset_ != 0 || size_ > cap) return std::nullopt;
    reached_end_ = true;
    store_.resize(size_);
    std::string out = std::move(store_);
    store_.clear();
    size_ = 0;
    return out;
  }

 private:
  void Want(uint64_t bytes) {
    pending = true;
    wanted = std::max(wanted, bytes);
  }
  std::string store_;  // the first size_ bytes have arrived
  size_t size_ = 0;
  size_t offset_ = 0;
  bool reached_end_ = false;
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

// Reads a request head into `parser`, keeping its raw bytes in `raw` for
// the checks the parser does not make.
asio::awaitable<boost::system::error_code> ReadHead(Conn& conn, Parser& parser, std::string& raw) {
  for (;;) {
    if (conn.buffer.size() > 0) {
      boost::system::error_code ec;
      auto bytes = conn.buffer.data();
      size_t used = parser.put(bytes, ec);
      if (used > 0) {
        raw.assign(static_cast<const char*>(bytes.data()), used);
        conn.buffer.consume(used);
      }
      if (!ec && parser.is_header_done()) co_return ec;
      if (ec && ec != http::error::need_more) co_return ec;
    }
    auto [ec, n] = co_await conn.stream.async_read_some(conn.buffer.prepare(16 * 1024), kTuple);
    if (ec == asio::error::eof) {
      co_return conn.buffer.size() == 0 ? http::error::end_of_stream : http::error::partial_message;
    }
    if (ec) co_return ec;
    conn.buffer.commit(n);
  }
}

// Moves the body bytes already read with the head into `body`, without
// waiting for more.
void TakeBuffered(Conn& conn, Parser& parser, ConnBody& body) {
  while (!parser.is_done() && conn.buffer.size() > 0 && body.failure.empty()) {
    size_t room = conn.buffer.size();  // never fewer bytes of body than of input
    auto& out = parser.get().body();
    out.data = body.Room(room);
    out.size = room;
    out.more = true;
    boost::system::error_code ec;
    size_t used = parser.put(conn.buffer.data(), ec);
    conn.buffer.consume(used);
    body.Arrived(room - out.size);
    if (ec == http::error::need_more) break;
    if (ec && ec != http::error::need_buffer) body.failure = "http: read request body: " + ec.message();
    if (used == 0 && !ec) break;
  }
  body.complete = parser.is_done();
}

void CloseSocket(Conn& conn) {
  boost::system::error_code ignored;
  conn.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  conn.stream.socket().close(ignored);
}

}  // namespace

struct Listener::Impl {
  Impl(httpmsg::Handler h, const ListenerOptions& o)
      : accept_strand(asio::make_strand(io)), acceptor(io), handler(std::move(h)), options(o) {
    pools.push_back(std::make_unique<asio::thread_pool>(static_cast<size_t>(std::max(1, o.worker_threads))));
    for (int threads : o.lane_threads) {
      pools.push_back(std::make_unique<asio::thread_pool>(static_cast<size_t>(std::max(1, threads))));
    }
    std::tie(streams_ctx, end_streams) = base::WithCancel(base::Context::Background());
  }

  asio::io_context io;
  // The accept loop and the acceptor's close run here, never at once.
  asio::strand<asio::io_context::executor_type> accept_strand;
  std::vector<std::unique_ptr<asio::thread_pool>> pools;  // lane 0 first
  tcp::acceptor acceptor;  // accept_strand only, once started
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
  asio::awaitable<void> FillBody(Conn& conn, Parser& parser, ConnBody& body, uint64_t target,
                                 bool& expect_continue, std::chrono::steady_clock::time_point deadline);
  asio::awaitable<httpmsg::Response> RunHandler(size_t lane, const httpmsg::Request& req);
  void Forget(const std::shared_ptr<Conn>& conn);
  bool conns_empty_locked() {
    std::lock_guard lock(mu);
    return conns.empty();
  }
  // Moves the connection to `phase`; false when the listener is stopping.
  bool SetPhase(Conn& conn, Phase phase);
  // On the connection's strand: closes it after the grace unless its body
  // has arrived by then.
  void ArmCut(const std::shared_ptr<Conn>& conn);
};

asio::awaitable<void> Listener::Impl::Accept() {
  asio::steady_timer pause(io);
  std::chrono::milliseconds delay{0};
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors (or another passing failure): wait before trying
      // again instead of spinning.
      delay = delay.count() == 0 ? kFirstAcceptPause
                                 : std::min<std::chrono::milliseconds>(delay * 2, kLastAcceptPause);
      pause.expires_after(delay);
      co_await pause.async_wait(kTuple);
      continue;
    }
    delay = std::chrono::milliseconds{0};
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

bool Listener::Impl::SetPhase(Conn& conn, Phase phase) {
  std::lock_guard lock(mu);
  conn.phase = phase;
  return !stopping;
}

void Listener::Impl::ArmCut(const std::shared_ptr<Conn>& conn) {
  if (conn->cut_armed) return;
  conn->cut_armed = true;
  conn->cut.expires_after(Nanos(options.read_header_timeout));
  conn->cut.async_wait([this, conn](boost::system::error_code ec) {
    if (ec) return;
    bool waiting_for_body;
    {
      std::lock_guard lock(mu);
      waiting_for_body = conn->phase == Phase::kBody;
    }
    if (waiting_for_body) CloseSocket(*conn);
  });
}

asio::awaitable<void> Listener::Impl::FillBody(Conn& conn, Parser& parser, ConnBody& body,
                                               uint64_t target, bool& expect_continue,
                                               std::chrono::steady_clock::time_point deadline) {
  if (!body.failure.empty()) co_return;
  if (!parser.is_done() && expect_continue) {
    expect_continue = false;
    conn.stream.expires_at(deadline);
    auto [ec, written] = co_await asio::async_write(
        conn.stream, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
    if (ec) {
      body.failure = "http: read request body: " + ec.message();
      co_return;
    }
  }
  while (!parser.is_done() && body.size() < target) {
    size_t have = body.size();
    size_t piece = std::clamp(have, kMinPiece, kMaxPiece);
    size_t room = static_cast<size_t>(std::min<uint64_t>(target - have, piece));
    auto& out = parser.get().body();
    out.data = body.Room(room);
    out.size = room;
    out.more = true;
    conn.stream.expires_at(deadline);
    auto [ec, read] = co_await http::async_read_some(conn.stream, conn.buffer, parser, kTuple);
    body.Arrived(room - parser.get().body().size);
    if (ec && ec != http::error::need_buffer) {
      body.failure = "http: read request body: " + ec.message();
      break;
    }
  }
  body.complete = parser.is_done();
}

asio::awaitable<httpmsg::Response> Listener::Impl::RunHandler(size_t lane, const httpmsg::Request& req) {
  const httpmsg::Handler& h = handler;
  co_return co_await asio::co_spawn(
      *pools[lane],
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
    auto deadline = started + Nanos(options.read_timeout);
    auto parser = std::make_unique<Parser>();
    parser->header_limit(static_cast<uint32_t>(options.max_header_bytes));
    parser->body_limit(boost::none);
    conn->stream.expires_after(Nanos(options.read_header_timeout));
    std::string raw;
    auto ec = co_await ReadHead(*conn, *parser, raw);
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await WritePlain(*conn, 431, "431 Request Header Fields Too Large");
      } else if (&ec.category() == &http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await WritePlain(*conn, 400, "400 Bad Request");
      }
      break;
    }

    const auto& head = parser->get();
    httpmsg::Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    for (const auto& field : head) {
      req.headers.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                      std::string_view(field.value().data(), field.value().size()));
    }
    req.host = req.headers.Get("Host");
    bool refused = !Refusal(raw, req.headers).empty();
    if (!refused && !req.target.empty() && req.target.front() != '/' && req.target != "*") {
      auto origin = OriginForm(req.target, req.host);
      refused = !origin;
      if (origin) req.target = std::move(*origin);
    }
    raw.clear();
    raw.shrink_to_fit();
    if (refused) {
      co_await WritePlain(*conn, 400, "400 Bad Request");
      break;
    }
    if (!SetPhase(*conn, Phase::kBody)) break;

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
    size_t lane = options.lane ? options.lane(req) : 0;
    if (lane >= pools.size()) lane = 0;
    auto body = std::make_shared<ConnBody>();
    AttachBody(req, body);

    // The handler first runs with the body bytes that came with the head;
    // when it asks for more, they are read here and it runs again.
    TakeBuffered(*conn, *parser, *body);
    httpmsg::Response res;
    bool gone = false;
    for (int run = 1;; ++run) {
      if (!conn->stream.socket().is_open()) {
        gone = true;
        break;
      }
      SetPhase(*conn, Phase::kHandler);
      body->StartRun();
      res = co_await RunHandler(lane, req);
      if (!body->pending || run == kMaxRuns) break;
      if (!SetPhase(*conn, Phase::kBody)) ArmCut(conn);
      co_await FillBody(*conn, *parser, *body, body->wanted, expect_continue, deadline);
    }
    bool consumed = body->Consumed();
    req.values.clear();  // frees the body and whatever the handler kept
    body.reset();
    if (gone) break;

    bool stopping_now = !SetPhase(*conn, Phase::kHandler);
    bool close = !keep_alive || !consumed || stopping_now ||
                 httpmsg::EqualFold(res.headers.Get("Connection"), "close");
    res.headers.Del("Connection");
    if (res.stream) {
      SetPhase(*conn, Phase::kIdle);  // Shutdown ends streams itself
      co_await ServeStream(conn, std::move(res), is_head);
      break;
    }
    bool ok = co_await WriteResponse(*conn, res, is_head, close);
    if (!ok || close) break;
    if (!SetPhase(*conn, Phase::kIdle)) break;  // Shutdown began while answering
  }
  conn->cut.cancel();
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
  asio::co_spawn(impl.accept_strand, impl.Accept(), asio::detached);
  for (int i = 0; i < std::max(1, impl.options.io_threads); ++i) {
    impl.threads.emplace_back([&impl] { impl.io.run(); });
  }
}

base::Status Listener::Shutdown(base::Duration drain) {
  Impl& impl = *impl_;
  if (impl.shut) return base::Ok();
  impl.shut = true;
  // Idle connections close at once; those still receiving a body get a
  // grace to finish it; those whose handler runs are left to finish.
  auto close_conns = [&impl](bool idle_only) {
    std::lock_guard lock(impl.mu);
    for (const auto& conn : impl.conns) {
      if (idle_only && conn->phase == Phase::kHandler) continue;
      if (idle_only && conn->phase == Phase::kBody) {
        asio::post(conn->stream.get_executor(), [&impl, conn] { impl.ArmCut(conn); });
        continue;
      }
      asio::post(conn->stream.get_executor(), [conn] { CloseSocket(*conn); });
    }
  };
  std::promise<void> closed;
  asio::post(impl.accept_strand, [&impl, &closed] {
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
    if (!impl.cv.wait_for(lock, Nanos(drain), [&impl] { return impl.conns.empty(); })) {
      // Only a handler still at work makes the drain a failure; a body that
      // never arrived is the client's loss.
      for (const auto& conn : impl.conns) {
        if (conn->phase == Phase::kHandler) drained = false;
      }
    }
  }
  if (!impl.conns_empty_locked()) {
    close_conns(false);
    std::unique_lock lock(impl.mu);
    impl.cv.wait_for(lock, std::chrono::seconds(5), [&impl] { return impl.conns.empty(); });
  }
  for (auto& pool : impl.pools) pool->join();
  impl.io.stop();
  for (auto& t : impl.threads) t.join();
  impl.threads.clear();
  if (!drained) return base::Fail("http: server drain timed out");
  return base::Ok();
}

}  // namespace skelmir::httpcore
