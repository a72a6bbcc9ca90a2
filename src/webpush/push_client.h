// The HTTP client the sender talks to push services with. It reaches only
// host names on port 443 that resolve to public addresses (every address is
// checked before it is dialed, and the checked address is the one dialed),
// speaks HTTPS with the system's trusted roots, follows no redirect and
// consults no proxy.
//
// Thread-safe: each Post uses its own connection.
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
// stub; production uses the system resolver and the address itself.
struct DialHooks {
  std::function<base::Result<std::vector<base::IpAddr>>(const base::Context&, const std::string& host)>
      resolve;
  std::function<std::pair<std::string, uint16_t>(const base::IpAddr&, uint16_t port)> connect_to;
  std::string extra_root_pem;  // an additional trusted root (tests only)
};

// The restricted client with per-request time bound `timeout`.
std::unique_ptr<PushClient> NewSafeClient(base::Duration timeout, DialHooks hooks = {});

}  // namespace skelmir::webpush

#endif  // SKELMIR_WEBPUSH_PUSH_CLIENT_H_
