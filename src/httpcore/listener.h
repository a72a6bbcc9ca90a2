// Listener: serves one httpmsg::Handler over plain HTTP/1.1 (Boost.Beast on
// Asio with C++20 coroutines).
//
//   auto l = Listener::Listen("127.0.0.1", 0, handler, ListenerOptions{});
//   (*l)->Start();
//   ... (*l)->port() ...
//   (*l)->Shutdown(20 * base::kSecond);
//
// Connections are read and written on a few I/O threads; every handler runs
// on a worker pool, so it may block (SQLite, Argon2), but never waits for
// the network: request bodies are read on the I/O threads (body.h). The
// handler first runs with the body bytes that came with the head; when it
// asks for more, the listener reads them (up to what the handler's limit
// allows) and runs the handler again with the bytes in hand. A connection
// that is slow to send its body therefore holds no worker thread, only its
// socket until the read timeout. An "Expect: 100-continue" request gets its
// interim answer when a handler first asks for its body, and a body left
// unread (or refused as too large) closes the connection after the answer.
// The handler fills the Response; a missing Content-Length is set from
// the body; a HEAD answer keeps the headers and drops the body.
//
// Requests are parsed strictly: folded header lines, a repeated Host, a
// Transfer-Encoding other than exactly "chunked", and an absolute-form
// target whose authority is not the Host get 400 and a closed connection;
// an absolute-form target naming the Host is served as its path.
//
// Streamed answers (a Response with `stream` set): the head goes out
// without a length, then the stream function runs on a thread of its own
// (not a pool thread, so many streams may stay open), each Write sent and
// flushed within `write_timeout`; the connection closes when the function
// returns. Its context ends when the client closes or resets the
// connection, a write fails, or Shutdown begins: Shutdown ends every open
// stream at once and waits for its thread.
//
// Limits: the request head must arrive within `read_header_timeout` and be
// at most `max_header_bytes` (431 past it); head and body together within
// `read_timeout`; an answer within `write_timeout` from when writing begins;
// an idle keep-alive connection is closed after `idle_timeout`. When no
// descriptor is left for a new connection, accepting pauses (5 ms, doubling
// up to 1 s) instead of retrying at once.
//
// Start and Shutdown are called by the owner's thread; Shutdown stops
// accepting, closes idle connections, gives requests whose body is still
// arriving `read_header_timeout` to finish it (then closes them), lets
// handlers in progress finish for up to `drain` and closes the rest
// ("http: server drain timed out" when a handler had to be cut).
#ifndef SKELMIR_HTTPCORE_LISTENER_H_
#define SKELMIR_HTTPCORE_LISTENER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "web/httpmsg/message.h"

namespace skelmir::httpcore {

struct ListenerOptions {
  base::Duration read_header_timeout = 5 * base::kSecond;
  base::Duration read_timeout = 30 * base::kSecond;
  base::Duration write_timeout = 30 * base::kSecond;
  base::Duration idle_timeout = 90 * base::kSecond;
  int64_t max_header_bytes = 32768;
  int io_threads = 2;
  // Handlers that may run at once on the main pool. Every pool thread keeps
  // its own parsing buffers and allocator arena (tens of MiB after a large
  // batch), so threads beyond the work at hand cost memory and cold starts.
  int worker_threads = 16;
  // Lanes for heavy work: `lane` (called on an I/O thread with the request
  // head; it must not block) places a request on lane i. Lane 0 is the main
  // pool; lane i >= 1 is a pool of its own of lane_threads[i - 1] threads,
  // so requests waiting for a busy lane hold no thread of another. Without
  // `lane`, or for an index past the last lane, a handler runs on lane 0.
  std::vector<int> lane_threads;
  std::function<size_t(const httpmsg::Request&)> lane;
};

class Listener {
 public:
  // Binds and listens on `host`:`port` (port 0 picks a free one). Errors
  // name the failing step ("listen tcp 127.0.0.1:80: ...").
  static base::Result<std::unique_ptr<Listener>> Listen(std::string_view host, uint16_t port,
                                                        httpmsg::Handler handler,
                                                        const ListenerOptions& options);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const;
  // Starts accepting on the I/O threads.
  void Start();
  // Idempotent.
  base::Status Shutdown(base::Duration drain);

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace skelmir::httpcore

#endif  // SKELMIR_HTTPCORE_LISTENER_H_
