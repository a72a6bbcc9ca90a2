// A small HTTP request/response abstraction that belongs to no HTTP library:
// the middleware of the identity modules is written against it, and the HTTP
// service adapts its own requests to it.
//
//   Handler h = [](const Request& req, Response& res) { res.body = "ok"; };
//   Handler wrapped = middleware(h);
//
// Header names compare without regard to case; a single-value read takes the
// first line. Values attached to a request (the principal, the request
// metadata) are keyed by the address of a private key object, so only the
// module that owns a key can read its value. Plain values: a Request or
// Response belongs to one thread at a time.
#ifndef SKELMIR_WEB_HTTPMSG_MESSAGE_H_
#define SKELMIR_WEB_HTTPMSG_MESSAGE_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace skelmir::httpmsg {

// Header lines in the order received or added.
class Header {
 public:
  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  // Every value of `name`, one per header line, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Appends one line.
  void Add(std::string_view name, std::string_view value);
  // Replaces every line of `name` with one.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& lines() const { return lines_; }

 private:
  std::vector<std::pair<std::string, std::string>> lines_;
};

// True when `a` and `b` are equal ignoring ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

struct Request {
  std::string method;       // "GET", "POST", ...
  std::string target;       // request target as received ("/path?query")
  std::string host;         // the Host header (HTTP/1.1) as received
  std::string remote_addr;  // the connection's peer, "host:port"
  bool tls = false;         // the connection itself is TLS
  Header headers;
  base::Context context;

  // Attached values, keyed by the address of their owner's private key.
  std::map<const void*, std::shared_ptr<const void>> values;

  // A copy with `value` attached under `key`.
  template <typename T>
  Request With(const void* key, std::shared_ptr<const T> value) const {
    Request copy = *this;
    copy.values[key] = std::move(value);
    return copy;
  }
  // The value under `key`, or null.
  template <typename T>
  const T* Value(const void* key) const {
    auto it = values.find(key);
    return it == values.end() ? nullptr : static_cast<const T*>(it->second.get());
  }
};

// The sink of a streamed answer. Write sends `bytes` at once as one piece
// and returns false once the peer is gone or the write failed or timed
// out; after that every Write returns false. Used by one thread.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual bool Write(std::string_view bytes) = 0;
};

// Produces a streamed answer's body piece by piece until it returns. `ctx`
// ends when the client goes away, a write fails or the server shuts down;
// the function should then return promptly. Runs on a thread of its own,
// after the handler has returned: it must own (not borrow) what it uses.
using StreamFunc = std::function<void(const base::Context& ctx, StreamWriter& out)>;

struct Response {
  int status = 200;
  Header headers;
  std::string body;
  // When set, the answer is streamed: the status and headers go out
  // without a length, `body` is ignored, `stream` writes the body and the
  // connection closes when it returns.
  StreamFunc stream;
};

using Handler = std::function<void(const Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

// A plain-text error answer: `status`, Content-Type "text/plain;
// charset=utf-8", X-Content-Type-Options "nosniff" and the body `text`
// followed by a newline. Headers already set (Cache-Control) stay.
void PlainError(Response& res, int status, std::string_view text);

}  // namespace skelmir::httpmsg

#endif  // SKELMIR_WEB_HTTPMSG_MESSAGE_H_
