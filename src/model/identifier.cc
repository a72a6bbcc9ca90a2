#include "model/identifier.h"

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

base::Status ValidateText(std::string_view label, std::string_view text, size_t max_bytes,
                          bool optional) {
  const int label_len = static_cast<int>(label.size());
  if (text.find('\0') != std::string_view::npos || !base::ValidUTF8(text)) {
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
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace skelmir::model
