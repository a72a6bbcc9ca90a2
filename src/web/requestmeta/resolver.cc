/*
 * Works out who sent a request, starting from the connection itself and letting forwarding headers
 * override that only when the peer is trusted. New checks the configuration once; Resolve then
 * returns a complete Metadata or an error. Middleware runs Resolve ahead of the wrapped handler,
 * which is therefore called only with metadata attached. MetadataFromRequest finds that metadata
 * again through the address of a constant it shares with Middleware.
 */
#include "web/requestmeta/resolver.h"

#include <memory>

#include "base/encoding.h"
#include "base/format.h"
#include "base/text.h"

namespace skelmir::requestmeta {

const base::Error ErrInvalidForwarding =
    base::Error::New("requestmeta: invalid trusted forwarding metadata");

namespace {

constexpr size_t kMaxHostBytes = 1024;
constexpr size_t kMaxForwardedForBytes = 4096;
constexpr size_t kMaxProtoBytes = 64;
constexpr size_t kMaxForwardedEntries = 32;

// Only the address matters, as the lookup key; the value is never read.
const char kMetadataKey = 0;

bool ValidHost(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  // The explicit length carries the set past its embedded NUL; a view built from the bare literal
  // would end after the slash.
  return host.find_first_of(std::string_view("\\/\0\r\n\t ,", 9)) == std::string_view::npos;
}

}  // namespace

base::Result<Resolver> Resolver::New(const std::vector<std::string>& trusted_prefixes,
                                     base::RandomSource* random, int id_bytes) {
  // Zero is replaced before the range check, which would otherwise refuse it.
  if (id_bytes == 0) id_bytes = kDefaultIDBytes;
  if (id_bytes < 12 || id_bytes > 32) {
    return base::Fail("requestmeta: request ID entropy must be 12 to 32 bytes");
  }
  std::vector<base::IpPrefix> trusted;
  for (size_t i = 0; i < trusted_prefixes.size(); ++i) {
    auto prefix = base::IpPrefix::Parse(trusted_prefixes[i]);
    if (!prefix) {
      return base::Fail(base::Sprintf("requestmeta: trusted proxy %zu is invalid", i));
    }
    trusted.push_back(prefix->Masked());
  }
  if (random == nullptr) random = &base::SystemRandom::Instance();
  return Resolver(std::move(trusted), random, id_bytes);
}

bool Resolver::Trusted(const base::IpAddr& ip) const {
  for (const auto& prefix : trusted_) {
    if (prefix.Contains(ip)) return true;
  }
  return false;
}

base::Result<Metadata> Resolver::Resolve(const httpmsg::Request& req) const {
  // Drawn before the request is examined, so a failing random source is reported even when the
  // host is malformed too.
  auto id = base::RandomBytes(*random_, static_cast<size_t>(id_bytes_));
  if (!id) return base::Fail(base::Wrap("requestmeta: generate request ID", id.error()));

  auto hostport = base::SplitHostPort(req.remote_addr);
  if (!hostport) return base::Fail("requestmeta: remote address must contain host and port");
  auto peer = base::IpAddr::Parse(hostport->first);
  if (!peer) return base::Fail("requestmeta: remote address is invalid");
  base::IpAddr peer_ip = peer->Unmap();

  if (!ValidHost(req.host)) return base::Fail(ErrInvalidForwarding);

  Metadata md;
  md.request_id = base::HexEncode(*id);
  md.client_ip = peer_ip;
  md.client_ip_source = "peer";
  md.proxy_peer_ip = peer_ip;
  md.scheme = req.tls ? "https" : "http";
  md.host = req.host;
  if (!Trusted(peer_ip)) return md;

  std::string forwarded_for;
  std::vector<std::string> xff = req.headers.Values("X-Forwarded-For");
  for (size_t i = 0; i < xff.size(); ++i) {
    if (i > 0) forwarded_for += ",";
    forwarded_for += xff[i];
  }
  std::vector<std::string> protos = req.headers.Values("X-Forwarded-Proto");
  std::vector<std::string> hosts = req.headers.Values("X-Forwarded-Host");
  // Sizes are measured before trimming, so surrounding spaces count. A repeated scheme or host is
  // refused, even if the values agree, rather than one being picked.
  if (protos.size() > 1 || hosts.size() > 1 || forwarded_for.size() > kMaxForwardedForBytes ||
      (!protos.empty() && protos[0].size() > kMaxProtoBytes) ||
      (!hosts.empty() && hosts[0].size() > kMaxHostBytes)) {
    return base::Fail(ErrInvalidForwarding);
  }

  // A single empty header counts as absent and leaves the source as "peer".
  if (!forwarded_for.empty()) {
    std::vector<base::IpAddr> entries;
    size_t start = 0;
    while (true) {
      size_t comma = forwarded_for.find(',', start);
      std::string_view entry = base::TrimSpace(
          std::string_view(forwarded_for)
              .substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      auto ip = base::IpAddr::Parse(entry);
      if (!ip || !ip->zone().empty()) return base::Fail(ErrInvalidForwarding);
      entries.push_back(ip->Unmap());
      if (entries.size() > kMaxForwardedEntries) return base::Fail(ErrInvalidForwarding);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    base::IpAddr current = peer_ip;
    size_t left = entries.size();  // entries [0, left) remain to the left
    while (Trusted(current) && left > 0) current = entries[--left];
    md.client_ip = current;
    md.client_ip_source = "forwarded";
    md.forwarded_for = std::move(forwarded_for);
  }

  if (!protos.empty()) {
    if (protos[0].find(',') != std::string::npos) return base::Fail(ErrInvalidForwarding);
    std::string proto = base::ToLower(base::TrimSpace(protos[0]));
    if (proto != "http" && proto != "https") return base::Fail(ErrInvalidForwarding);
    md.scheme = std::move(proto);
  }
  if (!hosts.empty()) {
    if (hosts[0].find(',') != std::string::npos) return base::Fail(ErrInvalidForwarding);
    std::string host = base::ToLower(base::TrimSpace(hosts[0]));
    // Checked after trimming, so a value of spaces alone fails as empty.
    if (!ValidHost(host)) return base::Fail(ErrInvalidForwarding);
    md.host = std::move(host);
  }
  return md;
}

httpmsg::Handler Resolver::Middleware(httpmsg::Handler next) const {
  // The handler keeps its own copy and may outlive this Resolver, but the copy still points to the
  // same random source.
  Resolver self = *this;
  return [self, next = std::move(next)](const httpmsg::Request& req, httpmsg::Response& res) {
    auto md = self.Resolve(req);
    if (!md) {
      res.headers.Set("Cache-Control", "no-store");
      if (md.error().Is(ErrInvalidForwarding)) {
        httpmsg::PlainError(res, 400, "invalid forwarding metadata");
      } else {
        httpmsg::PlainError(res, 503, "request metadata unavailable");
      }
      return;
    }
    // Must come before the next statement, which moves the metadata away.
    res.headers.Set("X-Request-ID", md->request_id);
    next(req.With<Metadata>(&kMetadataKey, std::make_shared<const Metadata>(std::move(*md))), res);
  };
}

const Metadata* MetadataFromRequest(const httpmsg::Request& req) {
  return req.Value<Metadata>(&kMetadataKey);
}

}  // namespace skelmir::requestmeta
