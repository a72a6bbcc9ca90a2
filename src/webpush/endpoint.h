// Which push services and subjects the sender accepts: the endpoint URL
// rules, the VAPID subject rules, host names and public addresses.
// Pure functions; thread-safe.
#ifndef SKELMIR_WEBPUSH_ENDPOINT_H_
#define SKELMIR_WEBPUSH_ENDPOINT_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/netip.h"

namespace skelmir::webpush {

// An accepted endpoint, split for the client and the token.
struct Endpoint {
  std::string url;     // the endpoint as given
  std::string host;    // host name without port
  std::string target;  // path and query, as sent on the request line
};

// Errors, first failing rule deciding: "web push endpoint must be a bounded
// HTTPS URL", "web push endpoint is invalid", "web push endpoint port is not
// permitted", "web push endpoint host is invalid", "web push endpoint path
// is invalid".
base::Result<Endpoint> ValidateEndpoint(std::string_view endpoint);

// "web push subject is invalid" or "web push subject must be a mailto
// address or HTTPS URL".
base::Status ValidateSubject(std::string_view subject);

// A DNS name of at least two labels of letters, digits and inner hyphens;
// not "localhost", no trailing dot, under 254 bytes.
bool ValidDnsName(std::string_view name);

// False for invalid, unspecified, loopback, private, link-local, multicast,
// reserved, documentation, shared and IPv6 transition/translation addresses.
// An IPv4-mapped address is judged as the IPv4 address it carries.
bool PublicIp(const base::IpAddr& ip);

}  // namespace skelmir::webpush

#endif  // SKELMIR_WEBPUSH_ENDPOINT_H_
