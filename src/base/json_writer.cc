/*
 * Builds JSON text by appending to a string the caller owns. Begin calls push a level on a stack
 * and End calls pop it; the level's count decides whether a comma is due, and its pending flag
 * ties a member name to the value that follows. Value methods run between BeforeValue, which
 * writes separators or uses up the pending name, and AfterValue, which counts finished top-level
 * values. Strings go through an escaper that copies unescaped runs in bulk, and ready-made JSON
 * through a reformatter. The first error sticks in the status, though text may still be appended
 * after it.
 */
#include "base/json_writer.h"

#include <algorithm>
#include <cmath>

#include "base/numbers.h"
#include "base/text.h"

namespace skelmir::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// kSafeAscii[c] is true for the ASCII bytes that may be copied into a
// string literal as is.
struct SafeAsciiTable {
  // Indexed by unsigned byte. Entries from 0x80 up stay false, which sends those bytes to the
  // UTF-8 decoding path; DEL (0x7f) is true and is copied raw.
  bool safe[256] = {};
  constexpr SafeAsciiTable() {
    for (int c = 0x20; c < 0x80; ++c) {
      safe[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr SafeAsciiTable kSafeAscii;

void AppendIndent(std::string& out, size_t depth) {
  out.push_back('\n');
  out.append(depth * 2, ' ');
}

// Copies valid JSON text to `out` without insignificant white space, or
// laid out with two-space indentation starting at `depth`.
void AppendReformatted(std::string& out, std::string_view json, bool indent, size_t depth) {
  bool in_string = false;
  bool escaped = false;
  // Holds back the line break after an opening bracket until the next non-blank byte shows whether
  // the container is empty.
  bool container_just_opened = false;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (in_string) {
      // The same escapes as AppendJsonString, so that text from another
      // encoder comes out canonical.
      if (!escaped && (c == '<' || c == '>' || c == '&')) {
        out += "\\u00";
        out.push_back(kLowerHex[static_cast<unsigned char>(c) >> 4]);
        out.push_back(kLowerHex[c & 0xF]);
        continue;
      }
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8; two bytes are skipped here and the
      // loop's own ++i covers the third.
      if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
          (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
        out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 2;
        continue;
      }
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (container_just_opened) {
      container_just_opened = false;
      if (c == '}' || c == ']') {
        // Empty containers stay inline.
        out.push_back(c);
        --depth;
        continue;
      }
      if (indent) AppendIndent(out, depth);
    }
    switch (c) {
      case '{':
      case '[':
        out.push_back(c);
        ++depth;
        container_just_opened = true;
        break;
      case '}':
      case ']':
        // Lowered before the line break, so that the closing bracket lines up with the line that
        // opened it.
        --depth;
        if (indent) AppendIndent(out, depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        if (indent) AppendIndent(out, depth);
        break;
      case ':':
        out.push_back(c);
        if (indent) out.push_back(' ');
        break;
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
}

}  // namespace

// Safe bytes and valid multi-byte runes extend a run that begins at run_start. The run is flushed
// when some input needs escaping, and run_start then moves past that input, so nothing is copied
// twice or lost.
void AppendJsonString(std::string& out, std::string_view value) {
  out.push_back('"');
  size_t i = 0;
  size_t run_start = 0;  // start of bytes not yet copied
  while (i < value.size()) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (kSafeAscii.safe[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(value.substr(run_start, i - run_start));
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kLowerHex[c >> 4]);
          out.push_back(kLowerHex[c & 0xF]);
      }
      ++i;
      run_start = i;
      continue;
    }
    DecodedRune d = DecodeRune(value.substr(i));
    if (d.size == 1 && d.rune == kRuneError) {
      out.append(value.substr(run_start, i - run_start));
      out += "\\ufffd";
      ++i;
      run_start = i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(value.substr(run_start, i - run_start));
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.size;
      run_start = i;
      continue;
    }
    i += d.size;
  }
  out.append(value.substr(run_start));
  out.push_back('"');
}

std::string JsonQuote(std::string_view value) {
  std::string out;
  AppendJsonString(out, value);
  return out;
}

JsonWriter::JsonWriter(std::string& out, JsonStyle style) : out_(out), style_(style) {}

void JsonWriter::SetError(std::string message) {
  // status_ tests true while OK, so a later error never replaces the first.
  if (status_) status_ = Fail(std::move(message));
}

void JsonWriter::NewlineAndIndent(size_t depth) { AppendIndent(out_, depth); }

// In an object the comma was already written by Key, so this just uses up the pending name; in an
// array the comma and line break come from here. Top-level values get no separator.
void JsonWriter::BeforeValue() {
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (level.is_object) {
    if (!level.key_pending) SetError("json writer: value written where a member name is due");
    level.key_pending = false;
    return;
  }
  if (level.count > 0) out_.push_back(',');
  if (style_ == JsonStyle::kIndented) NewlineAndIndent(stack_.size());
  ++level.count;
}

void JsonWriter::AfterValue() {
  // End calls pop their level first, so closing the outermost container counts as one value, while
  // nested values do not count.
  if (stack_.empty()) ++top_level_values_;
}

void JsonWriter::Key(std::string_view name) {
  if (stack_.empty() || !stack_.back().is_object || stack_.back().key_pending) {
    SetError("json writer: member name written outside an object");
    return;
  }
  Level& level = stack_.back();
  if (level.count > 0) out_.push_back(',');
  if (style_ == JsonStyle::kIndented) NewlineAndIndent(stack_.size());
  ++level.count;
  level.key_pending = true;
  AppendJsonString(out_, name);
  out_.push_back(':');
  if (style_ == JsonStyle::kIndented) out_.push_back(' ');
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  // Pushed after BeforeValue, so that the comma and indentation written there belong to the parent
  // level.
  stack_.push_back({true, false, 0});
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back({false, false, 0});
}

void JsonWriter::EndObject() {
  // A pending name is refused too, since closing now would leave it without a value.
  if (stack_.empty() || !stack_.back().is_object || stack_.back().key_pending) {
    SetError("json writer: unbalanced end of object");
    return;
  }
  // Read before the pop discards the level; an empty object skips the line break and comes out as
  // {}.
  bool had_members = stack_.back().count > 0;
  stack_.pop_back();
  if (style_ == JsonStyle::kIndented && had_members) NewlineAndIndent(stack_.size());
  out_.push_back('}');
  AfterValue();
}

void JsonWriter::EndArray() {
  if (stack_.empty() || stack_.back().is_object) {
    SetError("json writer: unbalanced end of array");
    return;
  }
  bool had_elements = stack_.back().count > 0;
  stack_.pop_back();
  if (style_ == JsonStyle::kIndented && had_elements) NewlineAndIndent(stack_.size());
  out_.push_back(']');
  AfterValue();
}

void JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendJsonString(out_, value);
  AfterValue();
}

void JsonWriter::Int(int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  AfterValue();
}

void JsonWriter::Uint(uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  AfterValue();
}

void JsonWriter::Double(double value) {
  BeforeValue();
  if (!std::isfinite(value)) {
    SetError(std::isnan(value) ? "json: unsupported value: NaN"
             : value > 0       ? "json: unsupported value: +Inf"
                               : "json: unsupported value: -Inf");
    out_ += "null";
  } else {
    out_ += FormatJSONFloat(value);
  }
  AfterValue();
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  AfterValue();
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  AfterValue();
}

void JsonWriter::RawValue(std::string_view json) {
  BeforeValue();
  // The stack depth is the indentation the value starts from: inside one open object it is 1, so
  // the members of a raw object land at depth 2, four spaces in.
  AppendReformatted(out_, json, style_ == JsonStyle::kIndented, stack_.size());
  AfterValue();
}

void JsonWriter::StringMember(std::string_view name, std::string_view value) {
  Key(name);
  String(value);
}

void JsonWriter::IntMember(std::string_view name, int64_t value) {
  Key(name);
  Int(value);
}

void JsonWriter::BoolMember(std::string_view name, bool value) {
  Key(name);
  Bool(value);
}

void JsonWriter::SortedStringMap(const std::map<std::string, std::string>& members) {
  // std::string orders by unsigned bytes already.
  BeginObject();
  for (const auto& [key, value] : members) StringMember(key, value);
  EndObject();
}

void JsonWriter::SortedStringMap(const std::unordered_map<std::string, std::string>& members) {
  // Hash order is unspecified, so pointers to the entries are sorted instead; they stay valid
  // because the map is not changed meanwhile, and no string is copied.
  std::vector<const std::pair<const std::string, std::string>*> sorted;
  sorted.reserve(members.size());
  for (const auto& member : members) sorted.push_back(&member);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  BeginObject();
  for (const auto* member : sorted) StringMember(member->first, member->second);
  EndObject();
}

void JsonWriter::StringArray(const std::vector<std::string>& values) {
  BeginArray();
  for (const std::string& value : values) String(value);
  EndArray();
}

// A fresh writer has no error and no open container either; the count keeps it from passing as
// complete.
bool JsonWriter::Complete() const { return status_ && stack_.empty() && top_level_values_ > 0; }

}  // namespace skelmir::base
