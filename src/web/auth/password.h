// Argon2id password hashes in the PHC string form:
//
//   $argon2id$v=19$m=32768,t=3,p=1$<salt>$<key>
//
// salt and key in unpadded standard base64. New hashes use 32 MiB, 3 passes,
// one lane, a 16-byte salt and a 32-byte key (97 characters in all). Every
// derivation passes through DerivationGate::Default(); functions that take a
// context wait for a slot only while it lives and then fail with a text
// "auth: wait for a password derivation: <cause>" whose cause Is the
// context's error. Thread-safe.
#ifndef SKELMIR_WEB_AUTH_PASSWORD_H_
#define SKELMIR_WEB_AUTH_PASSWORD_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/random.h"

namespace skelmir::auth {

extern const base::Error
    ErrPasswordTooShort;  // "auth: password must contain at least 12 characters"
extern const base::Error ErrPasswordTooLong;     // "auth: password is too long"
extern const base::Error ErrPasswordEntropyNil;  // "auth: password entropy source is nil"

inline constexpr size_t kMinPasswordCharacters = 12;
inline constexpr size_t kMaxPasswordBytes = 1024;

inline constexpr uint32_t kHashMemoryKiB = 32768;
inline constexpr uint32_t kHashPasses = 3;
inline constexpr uint32_t kHashParallelism = 1;
inline constexpr size_t kHashSaltBytes = 16;
inline constexpr size_t kHashKeyBytes = 32;

// The rule for new passwords: at least 12 code points, at most 1024 bytes.
base::Status CheckNewPassword(std::string_view password);

// Checks the password, draws a 16-byte salt from `random` and returns the
// encoded hash. A failed read is "auth: generate password salt: <cause>".
base::Result<std::string> HashPasswordWithRandom(std::string_view password,
                                                 base::RandomSource* random,
                                                 const base::Context& ctx = base::Context());

// Whether `password` matches `hash`. A malformed hash or one whose
// parameters are out of the accepted ranges is false, without deriving. An
// error only when `ctx` ends before a derivation slot frees.
base::Result<bool> VerifyPassword(const base::Context& ctx, std::string_view hash,
                                  std::string_view password);
// The same, waiting for a slot as long as it takes.
bool VerifyPassword(std::string_view hash, std::string_view password);

// Derives the key and writes the six fields. Fails only when the derivation
// itself fails (for example, memory cannot be allocated) or `ctx` ends first.
base::Result<std::string> EncodePassword(std::string_view password, std::string_view salt,
                                         uint32_t passes, uint32_t memory_kib, uint32_t parallelism,
                                         size_t key_bytes,
                                         const base::Context& ctx = base::Context());

// The decoy hash, computed once per process from fixed texts. Verifying
// against it costs one full default derivation; its result is meaningless.
const std::string& DecoyHash();

// Spends one default derivation on `password` against the decoy hash, so that
// a failure for an unknown account takes as long as one for a known account.
// An error only when `ctx` ends before a derivation slot frees.
base::Status VerifyDecoy(const base::Context& ctx, std::string_view password);

}  // namespace skelmir::auth

#endif  // SKELMIR_WEB_AUTH_PASSWORD_H_
