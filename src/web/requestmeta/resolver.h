// Request metadata: a random request ID for every request, and who sent it
// (client address, scheme and host). Forwarding headers (X-Forwarded-For,
// -Proto, -Host) are consulted only when the connection's peer lies inside
// one of the trusted proxy prefixes; with none configured they are ignored.
//
// The Resolver is read-only after New and serves any number of requests at
// once (the random source must tolerate concurrent use).
#ifndef SKELMIR_WEB_REQUESTMETA_RESOLVER_H_
#define SKELMIR_WEB_REQUESTMETA_RESOLVER_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "base/random.h"
#include "web/httpmsg/message.h"

namespace skelmir::requestmeta {

// "requestmeta: invalid trusted forwarding metadata"
extern const base::Error ErrInvalidForwarding;

inline constexpr int kDefaultIDBytes = 16;

struct Metadata {
  std::string request_id;  // lowercase hex of the random ID bytes
  base::IpAddr client_ip;
  std::string client_ip_source;  // "peer" or "forwarded"
  base::IpAddr proxy_peer_ip;    // the connection's peer, always
  std::string forwarded_for;     // the X-Forwarded-For text used, or ""
  std::string scheme;            // "http" or "https"
  std::string host;
};

class Resolver {
 public:
  // `id_bytes` 0 means 16; otherwise 12 to 32. A null `random` is the
  // operating system's source (borrowed otherwise; it must outlive the
  // resolver). Prefixes are stored masked.
  static base::Result<Resolver> New(const std::vector<std::string>& trusted_prefixes,
                                    base::RandomSource* random, int id_bytes);

  // ErrInvalidForwarding for a malformed Host or malformed forwarding
  // headers from a trusted peer; other errors for a random-source or
  // remote-address failure.
  base::Result<Metadata> Resolve(const httpmsg::Request& req) const;

  // Stamps X-Request-ID and attaches the metadata to the request. Bad
  // forwarding metadata answers 400 "invalid forwarding metadata", any other
  // failure 503 "request metadata unavailable", both plain text with
  // Cache-Control: no-store.
  httpmsg::Handler Middleware(httpmsg::Handler next) const;

 private:
  Resolver(std::vector<base::IpPrefix> trusted, base::RandomSource* random, int id_bytes)
      : trusted_(std::move(trusted)), random_(random), id_bytes_(id_bytes) {}

  bool Trusted(const base::IpAddr& ip) const;

  std::vector<base::IpPrefix> trusted_;
  base::RandomSource* random_;
  int id_bytes_;
};

// The metadata attached by the middleware, or null.
const Metadata* MetadataFromRequest(const httpmsg::Request& req);

}  // namespace skelmir::requestmeta

#endif  // SKELMIR_WEB_REQUESTMETA_RESOLVER_H_
