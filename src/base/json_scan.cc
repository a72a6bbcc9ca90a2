/*
 * Measures the first JSON value of a text in a single forward pass that keeps just a nesting depth
 * and an in-string flag.
 */
#include "base/json_scan.h"

namespace skelmir::base {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsJsonSpaceOnly(std::string_view text) {
  for (char c : text) {
    if (!IsJsonSpace(c)) return false;
  }
  return true;
}

std::optional<size_t> FirstJsonValueLength(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  if (i == text.size()) return std::nullopt;
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped byte, so that \" does not end the string; a backslash at the very end
        // runs off the text and yields nullopt.
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (--depth < 0) return std::nullopt;
        if (depth == 0) return i + 1;
        break;
      default:
        // Scalars inside a container are passed over byte by byte; at depth 0, " 12 {" gives 3,
        // the leading blank included.
        if (depth == 0) {
          // A scalar at the top: it ends at the next delimiter.
          size_t j = i;
          while (j < text.size() && !IsJsonSpace(text[j]) && text[j] != '{' && text[j] != '[' &&
                 text[j] != '"' && text[j] != '}' && text[j] != ']' && text[j] != ',') {
            ++j;
          }
          return j;
        }
    }
  }
  return std::nullopt;
}

}  // namespace skelmir::base
