/*
 * Implements the identity store's checks on ids, names, text and digests as small functions
 * without shared state.
 */
#include "web/authsqlite/rules.h"

#include <algorithm>

#include "base/text.h"
#include "web/access/names.h"

namespace skelmir::authsqlite {

bool IsIdentityID(std::string_view value) { return access::IsIdentityID(value); }

bool IsStoreName(std::string_view value) {
  if (value.empty() || value.size() > 128) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

bool Text(std::string_view value, size_t limit, bool allow_empty) {
  if (value.empty()) return allow_empty;
  if (value.size() > limit || !base::ValidUTF8(value)) return false;
  // The explicit length 3 is needed because the literal starts with NUL; without it the set would
  // be empty and every value would pass.
  return value.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

std::string Normalize(std::string_view value) { return base::ToLower(base::TrimSpace(value)); }

bool IsZeroDigest(const base::Sha256Digest& digest) {
  return std::all_of(digest.begin(), digest.end(), [](uint8_t b) { return b == 0; });
}

bool DigestFromBlob(const std::vector<uint8_t>& blob, base::Sha256Digest& out) {
  // Must precede the copy, which would overrun the fixed-size digest on a longer blob. On false,
  // out is left untouched.
  if (blob.size() != out.size()) return false;
  std::copy(blob.begin(), blob.end(), out.begin());
  return true;
}

}  // namespace skelmir::authsqlite
