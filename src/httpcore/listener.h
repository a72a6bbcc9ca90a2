// Listener: serves one httpmsg::Handler over plain HTTP/1.1 (Boost.Beast on
// Asio with C++20 coroutines).
//
//   auto l = Listener::Listen("127.0.0.1", 0, handler, ListenerOptions{});
//   (*l)->Start();
//   ... (*l)->port() ...
//   (*l)->Shutdown(20 * base::kSecond);
//
// Connections are read and written on a few I/O threads; every handler runs
// on a worker pool, so it may block (SQLite, Argon2, reading the body). The
// body is read on demand through the request's BodyStream (body.h): an
// "Expect: 100-continue" request gets its interim answer when the handler
// first reads, and a body left unread closes the connection after the
// answer. The handler fills the Response; a missing Content-Length is set
// from the body; a HEAD answer keeps the headers and drops the body.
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
// an idle keep-alive connection is closed after `idle_timeout`.
//
// Start and Shutdown are called by the owner's thread; Shutdown stops
// accepting, lets requests in progress finish for up to `drain` and closes
// the rest ("http: server drain timed out" when some had to be cut).
#ifndef SKELMIR_HTTPCORE_LISTENER_H_
#define SKELMIR_HTTPCORE_LISTENER_H_

#include <cstdint>
#include <memory>
#include <string_view>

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
  // Handlers that may run at once; each blocks one pool thread (also while
  // it waits for its body). Every pool thread keeps its own parsing buffers
  // and allocator arena (tens of MiB after a large batch), so threads beyond
  // the work at hand cost memory and cold starts.
  int worker_threads = 16;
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
