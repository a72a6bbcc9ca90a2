/*
 * Splits raw query text into decoded keys and values, and escapes text for the way back.
 * Separators are found in the raw text and only then are the two sides unescaped, so an escaped
 * "&" or "=" stays data. A bad pair ends the parse and drops what was collected before it.
 */
#include "base/query_string.h"

namespace skelmir::base {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so i + 2 is past the end and the
      // escape is refused.
      int hi = i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Fail("invalid URL escape");
      // "%2F" gives 2 * 16 + 15 = 47, a slash.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Result<QueryValues> ParseQueryString(std::string_view raw) {
  QueryValues values;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Tested before decoding, so an escaped semicolon, "%3B", is still accepted.
    if (pair.find(';') != std::string_view::npos) {
      return Fail("invalid semicolon separator in query");
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) return Fail(key.error());
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view()
                                                            : pair.substr(eq + 1));
    if (!value) return Fail(value.error());
    values[*key].push_back(std::move(*value));
  }
  return values;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // As unsigned char, bytes from 0x80 up keep c >> 4 within 0..15; 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace skelmir::base
