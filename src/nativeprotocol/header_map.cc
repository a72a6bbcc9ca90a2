/*
 * Keeps header lines in a flat list and finds them by scanning it with a comparison that ignores
 * ASCII case. Names are put in canonical form by Set alone, so lookups can't rely on equal
 * spelling.
 */
#include "nativeprotocol/header_map.h"

#include <algorithm>

namespace skelmir::nativeprotocol {
namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool TokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    // One byte outside the token set, such as a space, leaves the whole name unchanged.
    if (!TokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  // A '-' makes the next letter upper case: "skelmir-STREAM-id" becomes "Skelmir-Stream-Id".
  for (char& c : out) {
    c = upper ? AsciiUpper(c) : AsciiLower(c);
    upper = c == '-';
  }
  return out;
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  lines_.emplace_back(std::string(name), std::string(value));
}

void HeaderMap::Set(std::string_view name, std::string_view value) {
  // Dropping the old lines first leaves exactly one, and it moves to the end of the list.
  Remove(name);
  lines_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void HeaderMap::Remove(std::string_view name) {
  std::erase_if(lines_, [&](const Line& line) { return EqualFold(line.first, name); });
}

std::vector<std::string_view> HeaderMap::Values(std::string_view name) const {
  // The views point into lines_, so they are good only until the map changes.
  std::vector<std::string_view> values;
  for (const Line& line : lines_) {
    if (EqualFold(line.first, name)) values.push_back(line.second);
  }
  return values;
}

}  // namespace skelmir::nativeprotocol
