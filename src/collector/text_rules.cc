/*
 * Decides which pieces of a log line may be copied out, and in what shape. Bounded shortens text,
 * CanonicalAddress rewrites it, and the others accept or refuse it whole.
 */
#include "collector/text_rules.h"

#include <simdjson.h>

#include "base/netip.h"
#include "base/text.h"

namespace skelmir::collector {

std::string_view Bounded(std::string_view text, size_t n) {
  if (text.size() <= n) return text;
  size_t end = 0;
  while (end < n) {
    base::DecodedRune r = base::DecodeRune(text.substr(end));
    // A real U+FFFD in the text decodes to the same rune but takes three bytes; size 1 marks a
    // broken byte.
    bool invalid = r.rune == base::kRuneError && r.size == 1;
    // With n = 4, "abcé" is cut to "abc", since é needs bytes 4 and 5.
    if (invalid || end + r.size > n) break;
    end += r.size;
  }
  return text.substr(0, end);
}

std::optional<std::string_view> BoundedSensitive(std::string_view text, size_t n) {
  if (text.empty() || text.size() > n) return std::nullopt;
  if (!PlainLine(text) || !simdjson::validate_utf8(text.data(), text.size())) return std::nullopt;
  return text;
}

bool PlainLine(std::string_view text) {
  for (char c : text) {
    if (c == '\0' || c == '\r' || c == '\n') return false;
  }
  return true;
}

bool SafeIdentifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> CanonicalAddress(std::string_view text) {
  auto addr = base::IpAddr::Parse(text);
  // An address with a zone, such as fe80::1%eth0, is refused even though it parses.
  if (!addr || !addr->zone().empty()) return std::nullopt;
  return addr->String();
}

}  // namespace skelmir::collector
