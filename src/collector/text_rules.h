// The small text rules the line collectors apply to what they copy out of a
// log line. Pure functions; thread-safe.
#ifndef SKELMIR_COLLECTOR_TEXT_RULES_H_
#define SKELMIR_COLLECTOR_TEXT_RULES_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace skelmir::collector {

// At most `n` bytes: longer text is cut to its longest prefix of at most `n`
// bytes that is valid UTF-8, so no character is split.
std::string_view Bounded(std::string_view text, size_t n);

// The text whole when it is 1 to `n` bytes of valid UTF-8 without NUL, CR or
// LF; otherwise nothing (never cut).
std::optional<std::string_view> BoundedSensitive(std::string_view text, size_t n);

// True when the text holds no NUL, carriage return or line feed.
bool PlainLine(std::string_view text);

// 1 to 128 bytes of ASCII letters, digits and "._:-".
bool SafeIdentifier(std::string_view text);

// An IPv4 or IPv6 address without a zone, in canonical form ("2001:db8::1",
// "::ffff:1.2.3.4"); anything else gives nothing.
std::optional<std::string> CanonicalAddress(std::string_view text);

}  // namespace skelmir::collector

#endif  // SKELMIR_COLLECTOR_TEXT_RULES_H_
