// HTTP exchanges over libcurl with the agent's fixed rules: a 30 second
// limit for the whole exchange, no redirects (a redirect answer is a
// transport failure "redirect refused"), and a response body read through a
// 64 KiB limit (later bytes are never read).
//
// Exchange makes one request on a connection of its own; ConnectionPool
// keeps connections open between requests. Both are thread-safe.
#ifndef SKELMIR_AGENTCLIENT_EXCHANGE_H_
#define SKELMIR_AGENTCLIENT_EXCHANGE_H_

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace skelmir::agentclient {

inline constexpr size_t kMaxAnswerBytes = 65536;

// How requests reach the server. The default uses the system's trust roots
// and HTTP/2 where the server offers it.
struct Transport {
  bool http1_only = false;
  // A PEM bundle of trusted certificate authorities in place of the
  // system's; empty for the bundle named by SSL_CERT_FILE when that is
  // set, else the system roots.
  std::string ca_file;
};

// The transport of the agent configuration's "http1" protocol.
Transport Http1Transport();

struct Request {
  std::string method;  // "POST" or "DELETE"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Response {
  long status = 0;
  std::string body;  // at most kMaxAnswerBytes
};

// Performs the exchange on a new connection, closed before returning. A
// failure is a transport failure; its message is the transport's own cause
// text.
base::Result<Response> Exchange(const base::Context& ctx, const Transport& transport,
                                const Request& request);

// Connections kept open between exchanges, for a client that talks to one
// server again and again. Each exchange follows the same rules and fails
// the same way as Exchange above; it takes an idle connection when there is
// one and opens a new one otherwise. A connection is kept for the next
// exchange only after an answer read whole: a failed exchange (transport
// failure, cancellation, refused redirect) or an answer cut at the 64 KiB
// limit closes it, so the next exchange connects afresh. A kept connection
// the server has closed in the meantime is replaced by a new one within the
// same exchange; when it was closed just as the request went out, before
// any byte of an answer came back, the request is sent once more on the
// new connection.
//
// Thread-safe: concurrent exchanges each use a connection of their own; at
// most kMaxIdle connections are kept between exchanges.
class ConnectionPool {
 public:
  static constexpr size_t kMaxIdle = 4;

  explicit ConnectionPool(Transport transport);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  base::Result<Response> Exchange(const base::Context& ctx, const Request& request);

 private:
  struct Handle;  // one curl handle and the connection it keeps
  const Transport transport_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by mu_
};

// Global libcurl set-up; safe to call more than once. Exchange calls it.
void InitCurl();

}  // namespace skelmir::agentclient

#endif  // SKELMIR_AGENTCLIENT_EXCHANGE_H_
