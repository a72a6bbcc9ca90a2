/*
 * Defines the fixed errors of authentication as single shared objects, so a caller can tell
 * failures apart with Is instead of by message text.
 */
#include "web/auth/records.h"

namespace skelmir::auth {

using base::Error;

const Error ErrInvalidCredentials = Error::New("auth: invalid credentials");
const Error ErrAccountNotActive = Error::New("auth: account is not active");
const Error ErrPasswordUnchanged =
    Error::New("auth: new password must differ from the current password");
const Error ErrSessionNotFound = Error::New("auth: session not found");
const Error ErrUserNotFound = Error::New("auth: user not found");

}  // namespace skelmir::auth
