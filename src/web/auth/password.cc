/*
 * Turns passwords into Argon2id hash texts and checks passwords against such texts. Hashing and
 * verifying both end in Derive, the one place that takes a gate slot and calls the Argon2 library.
 * The new-password path goes from the length rule through a random salt to EncodePassword; the
 * verifying path parses the text, bounds its parameters and only then derives and compares. The
 * decoy path reuses both halves with fixed texts. The one state shared between calls here is the
 * lazily built decoy hash.
 */
#include "web/auth/password.h"

#include <argon2.h>

#include <map>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/text.h"
#include "web/auth/derivation_gate.h"

namespace skelmir::auth {

using base::Error;

// The extern declarations in password.h give these constants external linkage; without that
// include, const would keep them local to this translation unit.
const Error ErrPasswordTooShort = Error::New("auth: password must contain at least 12 characters");
const Error ErrPasswordTooLong = Error::New("auth: password is too long");
const Error ErrPasswordEntropyNil = Error::New("auth: password entropy source is nil");

namespace {

// Accepted parameters of a stored hash.
constexpr uint32_t kMinMemoryKiB = 8192;
// Bounds the memory one stored hash can demand: 262144 KiB is 256 MiB. Both ends of each range are
// accepted. The 8192 KiB minimum also covers Argon2's need for 8 KiB per lane, at most 8 * 16 =
// 128 KiB here.
constexpr uint32_t kMaxMemoryKiB = 262144;
constexpr uint32_t kMinPasses = 1;
constexpr uint32_t kMaxPasses = 10;
constexpr uint32_t kMinParallelism = 1;
constexpr uint32_t kMaxParallelism = 16;
constexpr size_t kMinSaltBytes = 8;
constexpr size_t kMaxSaltBytes = 64;
constexpr size_t kMinKeyBytes = 16;
constexpr size_t kMaxKeyBytes = 64;

// Fixed decoy texts: lower-case words joined by hyphens, 27 and 23 bytes.
constexpr std::string_view kDecoyPassword = "quiet-harbor-lantern-meadow";
// Used as raw salt bytes, not decoded first; its 23 bytes lie within the accepted 8 to 64 and
// encode to 31 base64 characters.
constexpr std::string_view kDecoySalt = "silver-river-stone-mist";
static_assert(kDecoyPassword.size() == 27 && kDecoySalt.size() == 23);

// Returns key_bytes of raw binary, which may contain zero bytes, so callers must use the string's
// size. Passes come before memory here, while the hash text puts m before t; both are uint32_t, so
// swapped arguments would still compile.
base::Result<std::string> Derive(const base::Context& ctx, std::string_view password,
                                 std::string_view salt, uint32_t passes, uint32_t memory_kib,
                                 uint32_t parallelism, size_t key_bytes) {
  std::string key(key_bytes, '\0');
  int rc;
  {
    // The slot lives only in this block, so it is given back before the result code is examined.
    // Wrapping keeps the context's error as the cause, which VerifyPassword tests for with Is.
    auto slot = DerivationGate::Default().Acquire(ctx);
    if (!slot) return base::Fail(base::Wrap("auth: wait for a password derivation", slot.error()));
    rc = argon2id_hash_raw(passes, memory_kib, parallelism, password.data(), password.size(),
                           salt.data(), salt.size(), key.data(), key.size());
  }
  if (rc != ARGON2_OK) {
    return base::Fail(base::Sprintf("auth: derive password key: %s", argon2_error_message(rc)));
  }
  return key;
}

// An unsigned decimal that fits in 32 bits: digits only, no sign.
bool ParseUint32(std::string_view text, uint32_t& out) {
  if (text.empty()) return false;
  // Checking digits first means signs and spaces are refused whatever base::ParseUint64 accepts.
  // "4294967296" passes this loop but exceeds UINT32_MAX below, so it is refused instead of being
  // cut to 0.
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto value = base::ParseUint64(text);
  if (!value || *value > UINT32_MAX) return false;
  out = static_cast<uint32_t>(*value);
  return true;
}

}  // namespace

base::Status CheckNewPassword(std::string_view password) {
  // The minimum counts code points and the maximum counts bytes: six two-byte letters make 12
  // bytes but are still too short.
  if (base::RuneCount(password) < kMinPasswordCharacters) return base::Fail(ErrPasswordTooShort);
  if (password.size() > kMaxPasswordBytes) return base::Fail(ErrPasswordTooLong);
  return base::Ok();
}

base::Result<std::string> HashPasswordWithRandom(std::string_view password,
                                                 base::RandomSource* random,
                                                 const base::Context& ctx) {
  // The order decides which error a caller sees: length, then a null source, then a failed read.
  // The context is consulted only in the derivation, after the salt is drawn.
  if (auto ok = CheckNewPassword(password); !ok) return base::Fail(ok.error());
  if (random == nullptr) return base::Fail(ErrPasswordEntropyNil);
  auto salt = base::RandomBytes(*random, kHashSaltBytes);
  if (!salt) return base::Fail(base::Wrap("auth: generate password salt", salt.error()));
  return EncodePassword(password, *salt, kHashPasses, kHashMemoryKiB, kHashParallelism,
                        kHashKeyBytes, ctx);
}

// Parameters are not checked against the ranges VerifyPassword accepts, so callers must stay
// inside them: a hash made with 4096 KiB would encode but never verify. With the defaults the text
// is 31 characters of prefix, 22 of salt, a "$" and 43 of key, 97 in all.
base::Result<std::string> EncodePassword(std::string_view password, std::string_view salt,
                                         uint32_t passes, uint32_t memory_kib, uint32_t parallelism,
                                         size_t key_bytes, const base::Context& ctx) {
  auto key = Derive(ctx, password, salt, passes, memory_kib, parallelism, key_bytes);
  if (!key) return base::Fail(key.error());
  return base::Sprintf("$argon2id$v=19$m=%u,t=%u,p=%u$%s$%s", memory_kib, passes, parallelism,
                       base::Base64RawEncode(salt).c_str(), base::Base64RawEncode(*key).c_str());
}

base::Result<bool> VerifyPassword(const base::Context& ctx, std::string_view hash,
                                  std::string_view password) {
  // The leading "$" yields an empty field 0, so a full hash splits into six: empty, algorithm,
  // version, parameters, salt, key.
  std::vector<std::string_view> fields = base::Split(hash, "$");
  if (fields.size() != 6 || fields[1] != "argon2id" || fields[2] != "v=19") return false;

  std::map<std::string_view, uint32_t> params;
  for (std::string_view item : base::Split(fields[3], ",")) {
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return false;
    uint32_t value;
    if (!ParseUint32(item.substr(eq + 1), value)) return false;
    // A repeated name overwrites its earlier value, so the size check below counts distinct names:
    // "m=8192,m=8192,t=1" leaves two and is refused. The order of the parameters does not matter.
    params[item.substr(0, eq)] = value;
  }
  if (params.size() != 3) return false;
  auto m = params.find("m"), t = params.find("t"), p = params.find("p");
  if (m == params.end() || t == params.end() || p == params.end()) return false;
  if (m->second < kMinMemoryKiB || m->second > kMaxMemoryKiB) return false;
  if (t->second < kMinPasses || t->second > kMaxPasses) return false;
  if (p->second < kMinParallelism || p->second > kMaxParallelism) return false;

  auto salt = base::Base64RawDecode(fields[4]);
  if (!salt || salt->size() < kMinSaltBytes || salt->size() > kMaxSaltBytes) return false;
  auto stored = base::Base64RawDecode(fields[5]);
  if (!stored || stored->size() < kMinKeyBytes || stored->size() > kMaxKeyBytes) return false;

  // The key length is an input to Argon2 itself, so the derivation must ask for exactly the stored
  // length; a longer key cut short would not match.
  auto derived = Derive(ctx, password, *salt, t->second, m->second, p->second, stored->size());
  if (!derived) {
    // A wait cut off by the context says nothing about the password, so it is reported as an error
    // and not as a mismatch.
    if (derived.error().Is(base::ErrCanceled) || derived.error().Is(base::ErrDeadlineExceeded)) {
      return base::Fail(derived.error());
    }
    return false;  // the derivation itself failed: no match
  }
  return base::ConstantTimeEqual(*derived, *stored);
}

bool VerifyPassword(std::string_view hash, std::string_view password) {
  // An error also becomes false, and the result is tested before it is dereferenced.
  auto match = VerifyPassword(base::Context(), hash, password);
  return match && *match;
}

const std::string& DecoyHash() {
  // Initialisation of a function-local static runs once even when threads race, with the others
  // waiting for it. The string is never deleted, so the reference stays valid during process
  // shutdown.
  static const std::string* decoy = [] {
    auto encoded = EncodePassword(kDecoyPassword, kDecoySalt, kHashPasses, kHashMemoryKiB,
                                  kHashParallelism, kHashKeyBytes);
    // A failed derivation (memory exhausted at start) still leaves a
    // well-formed hash text of the default cost, so verifying against it
    // keeps costing a full derivation.
    std::string text =
        encoded ? *encoded
                : base::Sprintf("$argon2id$v=19$m=%u,t=%u,p=%u$%s$%s", kHashMemoryKiB, kHashPasses,
                                kHashParallelism, base::Base64RawEncode(kDecoySalt).c_str(),
                                base::Base64RawEncode(std::string(32, 'x')).c_str());
    return new std::string(std::move(text));
  }();
  return *decoy;
}

base::Status VerifyDecoy(const base::Context& ctx, std::string_view password) {
  // Only the time spent matters; whether the decoy matches does not.
  auto spent = VerifyPassword(ctx, DecoyHash(), password);
  // Just context errors arrive here; a failed derivation comes back from VerifyPassword as false
  // and so ends in Ok.
  if (!spent) return base::Fail(spent.error());
  return base::Ok();
}

}  // namespace skelmir::auth
