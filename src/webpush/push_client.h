// The HTTP client the sender talks to push services with. It reaches only
// host names on port 443 whose resolved addresses are all public (every
// address is checked before any is dialed, and only checked addresses are
// dialed), speaks HTTPS with the system's trusted roots, offers HTTP/2 with
// HTTP/1.1 as the fallback, follows no redirect and consults no proxy.
//
// Names are resolved for every message, within the request's deadline and
// cancellation. Connections are kept for reuse: at most 4 idle connections
// per host in each of at most 4 kept connection sets (16 in all), none
// reused after 30 s idle, with TCP keep-alive every 30 s. Only the status
// and headers of an answer decide its outcome; at most 4,096 bytes of its
// body are read.
//
// Thread-safe: concurrent Posts use separate connection sets.
#ifndef SKELMIR_WEBPUSH_PUSH_CLIENT_H_
#define SKELMIR_WEBPUSH_PUSH_CLIENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/netip.h"
#include "webpush/endpoint.h"

namespace skelmir::webpush {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Delivers one POST and answers the status code. A 3xx answer is an error
// ("web push redirects are disabled").
class PushClient {
 public:
  virtual ~PushClient() = default;
  virtual base::Result<int> Post(const base::Context& ctx, const Endpoint& endpoint,
                                 const Headers& headers, const std::string& body) = 0;
};

// Where the restricted client looks names up and which socket address it
// connects to for a checked address. Tests replace both to reach a loopback
// receiver; production uses the system resolver and the address itself.
struct DialHooks {
  using Resolve =
      std::function<base::Result<std::vector<base::IpAddr>>(const base::Context&, const std::string& host)>;
  // Every address of `host`. Called on a thread of its own: the client stops
  // waiting for it when the request's context ends.
  Resolve resolve;
  // Called once for every new connection, with an address that passed the
  // public-address check.
  std::function<std::pair<std::string, uint16_t>(const base::IpAddr&, uint16_t port)> connect_to;
  std::string extra_root_pem;  // an additional trusted root (tests only)
};

// The restricted client with per-request time bound `timeout`.
std::unique_ptr<PushClient> NewSafeClient(base::Duration timeout, DialHooks hooks = {});

}  // namespace skelmir::webpush

#endif  // SKELMIR_WEBPUSH_PUSH_CLIENT_H_
