// printf-style formatting into a std::string (GCC 12 has no <format>).
#ifndef SKELMIR_BASE_FORMAT_H_
#define SKELMIR_BASE_FORMAT_H_

#include <cstdarg>
#include <string>

namespace skelmir::base {

// Sprintf("record %d: %s", 3, "bad") == "record 3: bad". Uses the C locale
// conventions of vsnprintf; never use it for floats that must be canonical
// (see numbers.h).
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* format, va_list args);

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_FORMAT_H_
