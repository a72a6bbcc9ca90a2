// The pages a browser meets before it works inside an organization: the
// public landing page, the sign-in page and the forced password change.
// Each is a full page (skeleton, signed-out header, footer). Constructors
// copy their view and write nothing until rendered; safe from any thread.
#ifndef SKELMIR_SITE_SIGNIN_PAGES_H_
#define SKELMIR_SITE_SIGNIN_PAGES_H_

#include <string>

#include "site/views.h"
#include "tamsel/component.h"

namespace skelmir::site {

struct LandingView {
  HeadView Head;
};

struct LoginView {
  HeadView Head;
  std::string CSRFToken;     // the sign-in token, also in the sign-in cookie
  std::string ErrorMessage;  // empty: no error shown
};

struct PasswordView {
  HeadView Head;
  std::string CSRFToken;     // the session's account:password:change token
  std::string ErrorMessage;  // empty: no error shown
};

tamsel::ComponentFunc Landing(const LandingView& view);

// The sign-in form posting to /login/ with csrf_token, identifier and
// password; the message, when set, in an alert paragraph above it.
tamsel::ComponentFunc Login(const LoginView& view);

// The password form posting to /account/password/ with csrf_token,
// current_password, new_password and confirm_password.
tamsel::ComponentFunc Password(const PasswordView& view);

}  // namespace skelmir::site

#endif  // SKELMIR_SITE_SIGNIN_PAGES_H_
