/*
 * Splits a request target into path and query and refuses text that does not parse as one.
 * ParseRequestTarget cuts the text in a fixed order: scheme, query, authority, then path. The
 * authority is checked and dropped. The path is kept as written when that is a valid encoding, and
 * otherwise decoded by Unescape and written anew by EscapePath.
 */
#include "collector/request_target.h"

#include <cstdint>

namespace skelmir::collector {
namespace {

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes a path keeps unescaped: unreserved characters and the reserved ones
// that mean nothing special inside a path (everything but "?").
bool PathKeeps(unsigned char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// Bytes a host may hold besides percent escapes and non-ASCII bytes.
bool HostKeeps(unsigned char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

bool UserinfoKeeps(unsigned char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
      return true;
    default:
      return false;
  }
}

// Percent-decoding; a "%" not followed by two hexadecimal digits fails.
std::optional<std::string> Unescape(std::string_view s, bool host) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Two more bytes must follow: in "/a%2" the percent sign is at index 2 and the size is 4, so
      // it fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(static_cast<unsigned char>(s[i + 1]));
      int lo = HexValue(static_cast<unsigned char>(s[i + 2]));
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    // Only ASCII bytes are held to the host set; the bytes of other UTF-8 characters pass through.
    if (host && c < 0x80 && !HostKeeps(c)) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Expects decoded text, since a "%" is itself escaped, as "%25". The bytes C3 A9 become "%C3%A9".
std::string EscapePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (PathKeeps(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Whether the written path may be kept as its own encoding.
bool ValidEncodedPath(std::string_view s) {
  // Wider than PathKeeps: "/a!b" may stay as written, but once a space forces re-encoding, "/a! b"
  // becomes "/a%21%20b". A "%" is let through because Unescape checks its digits.
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (!PathKeeps(c)) return false;
    }
  }
  return true;
}

// An empty port is accepted, so "host:" passes.
bool ValidPort(std::string_view port) {
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidAuthority(std::string_view authority) {
  // The last "@" ends the user part, so an earlier one belongs to it.
  size_t at = authority.rfind('@');
  std::string_view host = authority;
  if (at != std::string_view::npos) {
    for (unsigned char c : authority.substr(0, at)) {
      if (!UserinfoKeeps(c)) return false;
    }
    host = authority.substr(at + 1);
  }
  // Colons inside brackets belong to the address, so a port is looked for only after the "]": in
  // "[::1]:80" the rest is ":80".
  if (!host.empty() && host.front() == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !ValidPort(rest.substr(1)))) return false;
    return Unescape(host.substr(1, close - 1), /*host=*/false).has_value();
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    if (!ValidPort(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  return Unescape(host, /*host=*/true).has_value();
}

}  // namespace

std::optional<RequestTarget> ParseRequestTarget(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  // Has no leading slash, so it would be refused further down.
  if (text == "*") return RequestTarget{text, {}, {}};

  // A scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  std::string_view rest = text;
  bool has_scheme = false;
  // A "/" ends the scan, so a colon later in a path, as in "/a:b", does not make a scheme.
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      has_scheme = true;
      rest = text.substr(i + 1);
    }
    break;
  }

  RequestTarget target;
  // Cut at the first "?", so "/p?a?b" gives the query "a?b". Doing this before the authority is
  // split keeps a slash inside the query from being taken for the start of the path.
  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    target.raw_query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  if (rest.empty() || rest.front() != '/') {
    // "scheme:opaque" has no path; anything else is no request target.
    if (has_scheme) return target;
    return std::nullopt;
  }
  if (has_scheme && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    // With no slash after it, the authority takes the rest and the path is empty, which is still
    // accepted.
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (slash != std::string_view::npos) authority = authority.substr(0, slash);
    if (!ValidAuthority(authority)) return std::nullopt;
  }
  target.written_path = rest;
  if (rest.find('%') == std::string_view::npos && ValidEncodedPath(rest)) return target;
  // Decoding runs even when the written path is kept, because it is what finds a broken escape
  // such as "%zz". "/a%2fb" decodes and is valid as written, so reencoded_path is not set.
  auto path = Unescape(rest, /*host=*/false);
  if (!path) return std::nullopt;
  if (!ValidEncodedPath(rest)) target.reencoded_path = EscapePath(*path);
  return target;
}

}  // namespace skelmir::collector
