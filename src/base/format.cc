/*
 * Formats text with vsnprintf, trying a 256-byte stack buffer before allocating.
 */
#include "base/format.h"

#include <cstdio>

namespace skelmir::base {

std::string VSprintf(const char* format, va_list args) {
  // The first pass consumes the copy; args must stay unread for the second.
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  // The extra byte is for the terminator, which resize then drops.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = VSprintf(format, args);
  va_end(args);
  return out;
}

}  // namespace skelmir::base
