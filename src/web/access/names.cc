/*
 * Checks names and text byte by byte, without regard to locale or encoding.
 */
#include "web/access/names.h"

namespace skelmir::access {

namespace {

// Explicit ranges keep the test ASCII-only; std::isalnum depends on the locale and is undefined
// for negative char values.
bool IsAsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsLowerNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

bool IsIdentityID(std::string_view value) {
  if (value.size() < 8 || value.size() > 128) return false;
  for (char c : value) {
    if (!IsAsciiLetterOrDigit(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool IsPolicyName(std::string_view value) {
  if (value.size() < 2 || value.size() > 128) return false;
  if (value[0] < 'a' || value[0] > 'z') return false;
  for (char c : value) {
    if (!IsLowerNameChar(c)) return false;
  }
  return true;
}

bool IsBoundedText(std::string_view value, size_t limit, bool allow_empty) {
  // Empty text is settled before the limit is looked at, so `allow_empty` alone decides it.
  if (value.empty()) return allow_empty;
  if (value.size() > limit) return false;
  for (char c : value) {
    if (c == '\0' || c == '\r' || c == '\n') return false;
  }
  return true;
}

}  // namespace skelmir::access
