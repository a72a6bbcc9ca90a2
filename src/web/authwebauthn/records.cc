/*
 * Defines the passkey errors as single shared objects and checks the form of passkey user names.
 */
#include "web/authwebauthn/records.h"

#include <re2/re2.h>

namespace skelmir::authwebauthn {

const base::Error ErrCeremonyNotFound = base::Error::New("authwebauthn: ceremony not found");
const base::Error ErrCredentialNotFound = base::Error::New("authwebauthn: credential not found");
const base::Error ErrEnrollmentTokenNotFound =
    base::Error::New("authwebauthn: enrollment token not found");
const base::Error ErrCredentialFloor =
    base::Error::New("authwebauthn: the required credential floor cannot be crossed");
const base::Error ErrLastCredential =
    base::Error::New("authwebauthn: the last credential cannot be removed remotely");

bool ValidPasskeyUsername(std::string_view username) {
  // Compiled once, on the first call, and never deleted, so it stays usable during program exit.
  // One leading letter or digit plus 2 to 63 more characters makes 3 to 64 in all.
  static const RE2* const pattern = [] {
    RE2::Options options;
    options.set_log_errors(false);
    return new RE2("^[A-Za-z0-9][A-Za-z0-9_.-]{2,63}$", options);
  }();
  return RE2::FullMatch(username, *pattern);
}

}  // namespace skelmir::authwebauthn
