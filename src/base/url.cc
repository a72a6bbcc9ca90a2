/*
 * Splits a URL by cutting pieces off a shrinking view: first the fragment, then the scheme, the
 * query, and the user and host, with the remainder becoming the path or the opaque part. The order
 * keeps a delimiter in a later piece from being mistaken for an earlier one. Nothing is decoded,
 * so percent escapes stay in the result as written.
 */
#include "base/url.h"

#include <optional>
#include <string>
#include <string_view>

namespace skelmir::base {
namespace {

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters a host may carry unescaped (unreserved, sub-delims and the
// brackets and colon of IPv6 literals and ports), plus bytes above 0x7f and
// percent escapes.
bool ValidHostText(std::string_view host) {
  for (size_t i = 0; i < host.size(); ++i) {
    // char may be signed; without the cast, bytes from 0x80 up would compare as negative and miss
    // the test below.
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (c >= 0x80) continue;
    if (c == '%') {
      if (i + 2 >= host.size() || !IsHexDigit(host[i + 1]) || !IsHexDigit(host[i + 2])) {
        return false;
      }
      i += 2;
      continue;
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
        std::string_view::npos) {
      continue;
    }
    return false;
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // Colons inside an IPv6 literal are not port marks, so the port is looked for only after the
    // last bracket: "[::1]:8443" leaves ":8443".
    size_t end = host.rfind(']');
    if (end == std::string_view::npos) return false;
    if (!ValidOptionalPort(host.substr(end + 1))) return false;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return false;
  }
  return ValidHostText(host);
}

}  // namespace

std::optional<UrlParts> ParseUrl(std::string_view raw) {
  UrlParts u;
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  // Goes before the query search, so that a "?" in the fragment does not count: "/p#a?b" leaves
  // has_query false.
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    raw = raw.substr(0, hash);
  }
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
      break;
    }
    if (!IsSchemeChar(c, i == 0)) break;  // no scheme: a relative reference
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    rest = rest.substr(0, q);
  }
  // Without a leading slash the scheme decides: "h:8443" becomes scheme "h" with opaque "8443",
  // while "a/b" has no scheme and is a path.
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    u.path = std::string(rest);
    return u;
  }
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest = rest.substr(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last "@" ends the user part, so "a@b@h" has host "h". The user text itself is dropped;
    // only the flag remains.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.has_user = true;
      authority = authority.substr(at + 1);
    }
    if (!ValidHost(authority)) return std::nullopt;
    u.host = std::string(authority);
  }
  u.path = std::string(rest);
  return u;
}

}  // namespace skelmir::base
