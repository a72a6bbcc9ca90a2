#include "model/identifier.h"

#include <cstdint>
#include <cstring>

#include "base/format.h"
#include "base/text.h"

namespace skelmir::model {
namespace {

bool IDByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

bool ValidID(std::string_view value) {
  if (value.empty() || value.size() > kMaxIDBytes) return false;
  for (unsigned char c : value) {
    if (!IDByte(c)) return false;
  }
  return true;
}

base::Status ValidateID(std::string_view label, std::string_view value) {
  const int label_len = static_cast<int>(label.size());
  if (value.empty() || value.size() > kMaxIDBytes) {
    return base::Fail(base::Sprintf("%.*s length must be between 1 and %d", label_len, label.data(),
                                    static_cast<int>(kMaxIDBytes)));
  }
  // Any byte outside the ASCII set (a non-ASCII character or a byte that is
  // not valid UTF-8) is an invalid character, so a byte scan suffices.
  for (unsigned char c : value) {
    if (!IDByte(c)) {
      return base::Fail(
          base::Sprintf("%.*s contains an invalid character", label_len, label.data()));
    }
  }
  return base::Ok();
}

base::Status ValidateSourceID(std::string_view value) { return ValidateID("source_id", value); }

base::Status ValidateStreamID(std::string_view value) { return ValidateID("stream_id", value); }

namespace {

// True when `text` is valid UTF-8 and holds no NUL byte. Runs of eight
// ASCII bytes without a zero byte, the bulk of real text, are taken a word
// at a time.
bool ValidTextBytes(std::string_view text) {
  constexpr uint64_t kLow = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof(word));
    // A byte with its top bit set, or a zero byte, ends the fast path.
    if (((word | ((word - kLow) & ~word)) & kHigh) != 0) break;
  }
  const std::string_view rest = text.substr(i);
  return rest.find('\0') == std::string_view::npos && base::ValidUTF8(rest);
}

}  // namespace

base::Status ValidateText(std::string_view label, std::string_view text, size_t max_bytes,
                          bool optional) {
  const int label_len = static_cast<int>(label.size());
  if (!ValidTextBytes(text)) {
    return base::Fail(
        base::Sprintf("%.*s must be valid UTF-8 without NUL", label_len, label.data()));
  }
  if (text.empty() && !optional) {
    return base::Fail(base::Sprintf("%.*s is required", label_len, label.data()));
  }
  if (text.size() > max_bytes) {
    return base::Fail(base::Sprintf("%.*s exceeds %zu bytes", label_len, label.data(), max_bytes));
  }
  return base::Ok();
}

bool ValidLowerHex(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  // No early exit: identifiers are short and a branch-free loop is faster.
  bool valid = true;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    valid &= (static_cast<unsigned>(u - '0') < 10u) | (static_cast<unsigned>(u - 'a') < 6u);
  }
  return valid;
}

}  // namespace skelmir::model
