/*
 * Converts between query strings and a sorted map of decoded keys and values. Reading splits on
 * the raw separators first and decodes each half afterwards, so an escaped separator stays data.
 * Writing escapes each half before joining, which lets ParseUrlQuery read back the pairs that
 * EncodeUrlQuery wrote.
 */
#include "base/url_query.h"

namespace skelmir::base {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// c is unsigned so that the shift yields an index in 0..15 for high bytes too: 0xC3 gives 12 and
// 3, written "%C3".
void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 refuses it before text[i + 2] is
      // read.
      if (i + 2 >= text.size()) return Fail("invalid URL escape");
      int hi = HexDigit(text[i + 1]);
      int lo = HexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return Fail("invalid URL escape");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<UrlValues> ParseUrlQuery(std::string_view raw) {
  UrlValues values;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) continue;
    // Looks at the undecoded piece, so "%3B" in a value still passes.
    if (piece.find(';') != std::string_view::npos) {
      return Fail("invalid semicolon separator in query");
    }
    // Only the first "=" divides: "a=b=c" is key "a" with value "b=c".
    size_t eq = piece.find('=');
    auto key = QueryUnescape(piece.substr(0, eq));
    if (!key) return Fail(key.error());
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!value) return Fail(value.error());
    values[*std::move(key)].push_back(*std::move(value));
  }
  return values;
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string PathEscape(std::string_view text) {
  // "+" stays as it is here, so a segment must not be decoded with QueryUnescape, which would turn
  // it into a space.
  static constexpr std::string_view kKept = "$&+,:;=@";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (Unreserved(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EncodeUrlQuery(const UrlValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    // A key with an empty list writes nothing and is lost on reading back.
    for (const std::string& value : list) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(key);
      out.push_back('=');
      out += QueryEscape(value);
    }
  }
  return out;
}

}  // namespace skelmir::base
