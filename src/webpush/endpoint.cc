/*
 * Decides which endpoints, subjects, host names and addresses are acceptable. ValidateEndpoint
 * combines URL parsing with CleanUrlText and ValidDnsName, then splits the accepted text into its
 * parts; ValidateSubject applies its own rules to a mail address or URL. PublicIp is separate and
 * judges a parsed address, not text. The only shared state is the list of refused blocks, built
 * once and then only read.
 */
#include "webpush/endpoint.h"

#include <array>
#include <vector>

#include "base/url.h"

namespace skelmir::webpush {
namespace {

// Room for the 8-byte scheme prefix, a 4-byte name such as a.bc and one slash.
constexpr size_t kEndpointMin = 13;
constexpr size_t kEndpointMax = 2048;

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Blocks that are never a push service: special-purpose IPv4 ranges, IPv6
// documentation, and IPv6 forms that can carry or translate to an IPv4
// address (NAT64, 6to4, Teredo, IPv4-compatible), discard-only and the
// retired site-local range.
const std::vector<base::IpPrefix>& RefusedBlocks() {
  // Built on first use; the language makes this initialization thread-safe. Parse results are
  // dereferenced directly, so each entry must be a well-formed prefix.
  static const std::vector<base::IpPrefix> blocks = [] {
    std::vector<base::IpPrefix> out;
    for (const char* text :
         {"0.0.0.0/8", "100.64.0.0/10", "192.0.0.0/24", "192.0.2.0/24", "198.18.0.0/15",
          "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4", "2001:db8::/32",
          "64:ff9b::/96", "64:ff9b:1::/48", "2002::/16", "2001::/32", "::/96", "100::/64",
          "fec0::/10", "127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
          "169.254.0.0/16", "224.0.0.0/4", "::1/128", "fc00::/7", "fe80::/10", "ff00::/8"}) {
      out.push_back(*base::IpPrefix::Parse(text));
    }
    return out;
  }();
  return blocks;
}

// True when every "%" starts an escape of two hexadecimal digits and no
// byte is a space or a control character: such an endpoint cannot be sent
// as it was given.
bool CleanUrlText(std::string_view text) {
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7f) return false;
    // Two more bytes must exist before they are read: for "%4", i + 2 equals the size 2 and the
    // text is refused.
    if (c == '%' && (i + 2 >= text.size() || !hex(text[i + 1]) || !hex(text[i + 2]))) return false;
  }
  return true;
}

}  // namespace

bool ValidDnsName(std::string_view name) {
  if (name.empty() || name.size() >= 254 || name.back() == '.' || EqualFold(name, "localhost")) {
    return false;
  }
  int labels = 0;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    // An empty label means a leading dot or two dots in a row: "a..b" splits into "a", "" and "b".
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

bool PublicIp(const base::IpAddr& ip) {
  if (!ip.valid()) return false;
  base::IpAddr addr = ip.Unmap();
  // A zoned address is link-scoped by nature and never a push service.
  if (!addr.zone().empty()) return false;
  for (const base::IpPrefix& block : RefusedBlocks()) {
    if (block.Contains(addr)) return false;
  }
  return true;
}

base::Result<Endpoint> ValidateEndpoint(std::string_view endpoint) {
  if (endpoint.size() < kEndpointMin || endpoint.size() > kEndpointMax ||
      !endpoint.starts_with("https://")) {
    return base::Fail("web push endpoint must be a bounded HTTPS URL");
  }
  auto url = base::ParseUrl(endpoint);
  if (!url || !CleanUrlText(endpoint) || url->scheme != "https" || url->host.empty() || url->has_user ||
      url->has_fragment) {
    return base::Fail("web push endpoint is invalid");
  }
  std::string_view hostport = url->host;
  std::string_view host = hostport;
  bool bracketed = hostport.starts_with('[');
  size_t close = bracketed ? hostport.find(']') : std::string_view::npos;
  // An IPv6 literal has colons of its own, so with brackets the search for the port starts at the
  // closing one.
  size_t colon = bracketed ? (close == std::string_view::npos ? close : hostport.find(':', close))
                           : hostport.rfind(':');
  if (colon != std::string_view::npos) {
    if (hostport.substr(colon + 1) != "443") return base::Fail("web push endpoint port is not permitted");
    host = hostport.substr(0, colon);
  }
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  // The address test is needed too: a dotted IPv4 address consists of digit labels and would pass
  // ValidDnsName.
  if (base::IpAddr::Parse(host).has_value() || !ValidDnsName(host)) {
    return base::Fail("web push endpoint host is invalid");
  }
  if (url->path.empty() || url->path.front() != '/') {
    return base::Fail("web push endpoint path is invalid");
  }
  // The request target is the endpoint text after the authority, up to (not
  // including) any fragment; fragments were refused above.
  size_t authority_end = endpoint.find_first_of("/?", 8);
  Endpoint out;
  out.url = std::string(endpoint);
  out.host = std::string(host);
  // The path starts with a slash, so the search, which skips the 8-byte scheme prefix, has found a
  // position. With a.bc:443/p?x=1 after the prefix it stops at index 16, and the target is /p?x=1.
  out.target = std::string(endpoint.substr(authority_end));
  return out;
}

base::Status ValidateSubject(std::string_view subject) {
  if (subject.size() < 8 || subject.size() > 512 ||
      subject.find_first_of("\r\n\t ") != std::string_view::npos) {
    return base::Fail("web push subject is invalid");
  }
  auto url = base::ParseUrl(subject);
  if (!url || url->has_fragment || url->has_query) return base::Fail("web push subject is invalid");
  // One "@" anywhere in the opaque part is enough; the mail address is not parsed further.
  if (EqualFold(url->scheme, "mailto") && !url->opaque.empty() &&
      url->opaque.find('@') != std::string::npos) {
    return base::Ok();
  }
  if (EqualFold(url->scheme, "https") && !url->host.empty() && !url->has_user) return base::Ok();
  return base::Fail("web push subject must be a mailto address or HTTPS URL");
}

}  // namespace skelmir::webpush
