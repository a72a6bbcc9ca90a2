// Input rules and conversions shared by every operation of the identity
// store. All functions are pure and thread-safe.
#ifndef SKELMIR_WEB_AUTHSQLITE_RULES_H_
#define SKELMIR_WEB_AUTHSQLITE_RULES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/time.h"

namespace skelmir::authsqlite {

// 8 to 128 ASCII letters, digits, '_' and '-'.
bool IsIdentityID(std::string_view value);

// Names of roles, permissions, audit actions and resource types: 1 to 128
// lower-case ASCII letters, digits, '.', '_' and '-', any of them first.
bool IsStoreName(std::string_view value);

// Store text: non-empty unless `allow_empty`, at most `limit` bytes, valid
// UTF-8, and none of the bytes NUL, CR and LF.
bool Text(std::string_view value, size_t limit, bool allow_empty);

// Surrounding white space trimmed, then lower-cased (Unicode simple case
// mapping). User names and e-mail addresses are stored in this form.
std::string Normalize(std::string_view value);

// A time is set when it is not the zero time.
inline bool IsSet(base::Time t) { return !t.IsZero(); }

// Whole Unix seconds of `t` (the fraction dropped), and back to a UTC time.
inline int64_t UnixSeconds(base::Time t) { return t.Unix(); }
inline base::Time FromUnixSeconds(int64_t seconds) { return base::Time::Unix(seconds, 0); }

bool IsZeroDigest(const base::Sha256Digest& digest);

// A 32-byte BLOB column read back into a digest; false for another length.
bool DigestFromBlob(const std::vector<uint8_t>& blob, base::Sha256Digest& out);

}  // namespace skelmir::authsqlite

#endif  // SKELMIR_WEB_AUTHSQLITE_RULES_H_
