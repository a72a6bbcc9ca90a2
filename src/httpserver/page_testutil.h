// Signed-in browsers for page tests: users provisioned with a personal
// organization they own, signed in through the session API, and helpers
// that send page requests and form posts the way a same-origin browser
// does.
#ifndef SKELMIR_HTTPSERVER_PAGE_TESTUTIL_H_
#define SKELMIR_HTTPSERVER_PAGE_TESTUTIL_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpcore/client.h"
#include "httpserver/httpserver_testutil.h"

namespace skelmir::httpserver::testing {

struct Browser {
  std::string user_id;
  std::string organization_id;  // the user's personal organization
  std::string session_token;    // the session cookie's value
  std::string cookie;           // "__Host-skelmir_session=<token>"
};

// The value of the first element attribute `name="<value>"` that follows
// `name="<field>"` in `html` (a hidden input's value), "" when absent.
std::string FormValue(std::string_view html, std::string_view field);

// `application/x-www-form-urlencoded` body of the pairs, in order.
std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields);

class PageTest : public ServerTest {
 protected:
  // Provisions `username` (password kPassword, display name "User
  // <username>") with a personal organization it owns and signs it in.
  Browser SignIn(const std::string& username, bool must_change_password = false);

  // A second, independent session of a user signed in by SignIn.
  Browser SignInAgain(const Browser& browser, const std::string& username);

  // The session's CSRF token for `purpose`.
  static std::string CSRF(const Browser& browser, std::string_view purpose);

  // GET (or HEAD) with the browser's cookie ("" cookie: signed out).
  httpcore::ClientResponse Get(const std::string& target, const Browser& browser,
                               const std::string& method = "GET");
  // A same-origin form post (Origin the public origin, Sec-Fetch-Site
  // same-origin) with the browser's cookie; `headers` replace or add.
  httpcore::ClientResponse PostForm(const std::string& target, const Browser& browser,
                                    const std::string& body,
                                    std::vector<std::pair<std::string, std::string>> headers = {});
};

}  // namespace skelmir::httpserver::testing

#endif  // SKELMIR_HTTPSERVER_PAGE_TESTUTIL_H_
