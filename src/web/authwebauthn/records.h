// Records of passkey (WebAuthn) sign-in kept by the identity store:
// registered credentials, pending ceremonies and one-time enrollment tokens,
// with the fixed errors callers compare by identity. Digests are computed by
// the caller (SHA-256 of a token or ceremony handle).
#ifndef SKELMIR_WEB_AUTHWEBAUTHN_RECORDS_H_
#define SKELMIR_WEB_AUTHWEBAUTHN_RECORDS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"

namespace skelmir::authwebauthn {

extern const base::Error ErrCeremonyNotFound;         // "authwebauthn: ceremony not found"
extern const base::Error ErrCredentialNotFound;       // "authwebauthn: credential not found"
extern const base::Error ErrEnrollmentTokenNotFound;  // "authwebauthn: enrollment token not found"
extern const base::Error
    ErrCredentialFloor;  // "authwebauthn: the required credential floor cannot be crossed"
extern const base::Error
    ErrLastCredential;  // "authwebauthn: the last credential cannot be removed remotely"

inline constexpr char kCeremonyRegistration[] = "registration";
inline constexpr char kCeremonyLogin[] = "login";
inline constexpr char kCeremonyApproval[] = "approval";

struct Credential {
  std::vector<uint8_t> id;  // 16 to 1024 bytes
  std::string user_id;
  std::string label;
  std::string data;  // a JSON document
  base::Time created_at;
  base::Time last_used_at;  // zero when never used
};

struct Ceremony {
  base::Sha256Digest digest{};
  std::string kind;                     // "registration", "login" or "approval"
  std::string user_id;                  // may be empty for a login
  std::string label;                    // registrations only
  std::string session_data;             // a JSON document
  base::Sha256Digest binding_digest{};  // approvals only
  base::Time created_at;
  base::Time expires_at;
};

struct EnrollmentToken {
  base::Sha256Digest digest{};
  std::string user_id;
  base::Time created_at;
  base::Time expires_at;
};

// User names of passkey accounts: "^[A-Za-z0-9][A-Za-z0-9_.-]{2,63}$".
bool ValidPasskeyUsername(std::string_view username);

}  // namespace skelmir::authwebauthn

#endif  // SKELMIR_WEB_AUTHWEBAUTHN_RECORDS_H_
