// Reading one JSON log line the lenient way the collectors need: lone
// UTF-16 surrogate escapes ("\ud800") read as U+FFFD instead of failing the
// line, member names can be matched without regard to letter case, and the
// written text of each top-level member's value stays available.
//
// Pure functions; thread-safe. A LogLine views the text it was read from (or
// its own repaired copy) and must not outlive that text.
#ifndef SKELMIR_COLLECTOR_JSON_LINE_H_
#define SKELMIR_COLLECTOR_JSON_LINE_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"

namespace skelmir::collector {

struct LogLine {
  base::JsonDocument document;
  std::string_view original;
  // A copy whose lone surrogate escapes were replaced by "\ufffd", when the
  // line needed one.
  std::string repaired;

  // The text the document was parsed from.
  std::string_view Text() const { return repaired.empty() ? original : repaired; }
};

// Parses exactly one JSON value (white space around it allowed). Numbers too
// large for a double parse and fail only when read.
base::Result<LogLine> ReadLogLine(std::string_view line);

// The written text of each member value of the top-level object in
// `json_text` (which must be valid JSON), in document order, duplicates
// included. Empty for anything but an object.
std::vector<std::string_view> RawMemberValues(std::string_view json_text);

// Index of the first of `names` that `member` equals under Unicode simple
// case folding, or -1. `names` are lower-case ASCII of at most 32 bytes.
int MatchMemberFold(std::string_view member, std::initializer_list<std::string_view> names);

}  // namespace skelmir::collector

#endif  // SKELMIR_COLLECTOR_JSON_LINE_H_
