/*
 * Reads one log line as JSON and offers text-level helpers beside the parsed document. ReadLogLine
 * parses the line as it stands, and only on failure repairs its surrogate escapes and parses
 * again. RawMemberValues walks the text itself with the Skip functions, and MatchMemberFold
 * compares names bytewise where it can and by Unicode folding elsewhere.
 */
#include "collector/json_line.h"

#include <cstring>
#include <utility>

#include "base/fold.h"

namespace skelmir::collector {
namespace {

// Value of the first four hexadecimal digits, or -1 if there are fewer or one is something else.
int Hex4(std::string_view s) {
  if (s.size() < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = s[i];
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Rewrites every "\uXXXX" escape of a surrogate that is not the first half
// of a valid pair (or the second half of one) as "\ufffd", the way Go's
// decoder reads them. Returns false when there was nothing to repair.
bool RepairSurrogates(std::string_view text, std::string& out) {
  bool changed = false;
  bool in_string = false;
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out.push_back(c);
      continue;
    }
    if (text[i + 1] != 'u') {
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    int unit = Hex4(text.substr(i + 2));
    // Hex4's -1 also lands here, so a malformed escape stays as it is for the parser to judge.
    if (unit < 0xD800 || unit > 0xDFFF) {  // not a surrogate (or malformed)
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    if (unit <= 0xDBFF && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      int low = Hex4(text.substr(i + 8));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 11;
        continue;
      }
    }
    out.append("\\ufffd");
    changed = true;
    i += 5;
  }
  return changed;
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// End of the string starting at s[i] == '"'.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    // Steps over the escaped byte, so \" does not end the string.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// End of the value starting at s[i].
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both bracket kinds, which is enough for valid JSON. Strings are skipped
    // whole, so a bracket inside one is not counted.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' &&
         s[i] != '\t' && s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

base::Result<LogLine> ReadLogLine(std::string_view line) {
  auto document = base::JsonDocument::ParseLenient(line);
  if (document) return LogLine{std::move(*document), line, {}};
  std::string repaired;
  if (line.find("\\u") == std::string_view::npos || !RepairSurrogates(line, repaired)) {
    return base::Fail(document.error());
  }
  auto second = base::JsonDocument::ParseLenient(repaired);
  if (!second) return base::Fail(second.error());
  return LogLine{std::move(*second), line, std::move(repaired)};
}

// Results are views into s, which must outlive them. For {"a":1,"a":[2, 3]} they are "1" and "[2,
// 3]".
std::vector<std::string_view> RawMemberValues(std::string_view s) {
  std::vector<std::string_view> values;
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return values;
  i = SkipSpace(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    i = SkipSpace(s, SkipString(s, i));
    if (i >= s.size() || s[i] != ':') break;
    i = SkipSpace(s, i + 1);
    size_t end = SkipValue(s, i);
    values.push_back(s.substr(i, end - i));
    i = SkipSpace(s, end);
    if (i < s.size() && s[i] == ',') i = SkipSpace(s, i + 1);
  }
  return values;
}

int MatchMemberFold(std::string_view member, std::initializer_list<std::string_view> names) {
  // ASCII names (the common case) are lower-cased once and compared bytewise;
  // only an ASCII text can fold to another ASCII text of the same length.
  char lower[32];
  if (member.size() <= sizeof lower) {
    bool ascii = true;
    for (size_t i = 0; i < member.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(member[i]);
      if (c >= 0x80) {
        ascii = false;
        break;
      }
      lower[i] = AsciiLower(static_cast<char>(c));
    }
    if (ascii) {
      int index = 0;
      for (std::string_view name : names) {
        if (name.size() == member.size() && std::memcmp(lower, name.data(), name.size()) == 0) {
          return index;
        }
        ++index;
      }
      return -1;
    }
  } else if (IsAscii(member)) {
    return -1;  // longer than any name
  }
  // A name with non-ASCII letters can differ in byte length and still match: "ſize" has five bytes
  // and equals "size".
  int index = 0;
  for (std::string_view name : names) {
    if (base::EqualFold(member, name)) return index;
    ++index;
  }
  return -1;
}

}  // namespace skelmir::collector
