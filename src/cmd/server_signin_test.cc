// The browser's way in through the running executable: a one-time
// password, the forced change, a second sign-in, the overview and sign-out,
// with nothing but HTTP, cookies and the forms' hidden tokens.
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "cmd/commands_testutil.h"
#include "cmd/server_testutil.h"
#include "config/config_testutil.h"
#include "httpcore/client.h"
#include "identity/services.h"

namespace skelmir::cmd {
namespace {

constexpr char kOrigin[] = "https://obs.example.com";
constexpr char kTemporary[] = "temporary-passphrase-1";
constexpr char kChosen[] = "chosen-passphrase-2";

// The value of the hidden field `name` in a page.
std::string Hidden(const std::string& html, const std::string& name) {
  // For csrf_token the marker is name="csrf_token" value=", so the two attributes must stand next
  // to each other in that order. The value runs to the next quote and is returned as written, with
  // no entity decoding; a missing field gives "".
  std::string marker = "name=\"" + name + "\" value=\"";
  size_t at = html.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return html.substr(at, html.find('"', at) - at);
}

// "name=value" of the Set-Cookie line for `name`, "" when none.
std::string CookiePair(const httpcore::ClientResponse& res, const std::string& name) {
  for (const std::string& line : res.headers.Values("Set-Cookie")) {
    // The added "=" keeps a longer cookie name with the same beginning from matching. A line "a=1;
    // Path=/" yields "a=1", and one without a semicolon is returned whole.
    if (line.starts_with(name + "=")) return line.substr(0, line.find(';'));
  }
  return "";
}

class ServerSigninTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    // data_ and config_ are inherited, so the base set-up runs first. The server is started by the
    // test itself, after this configuration is on disk.
    port_ = FreePort();
    config::WriteTestFile(config_, ServerJsonOnPort(data_, port_));
  }

  // Sends one request and returns the response as it came: redirects are not followed, which the
  // Location checks depend on.
  httpcore::ClientResponse Fetch(const std::string& method, const std::string& target,
                                 const std::string& cookie, const std::string& body = "") {
    httpcore::ClientRequest req{method, target, {}, body};
    if (!cookie.empty()) req.headers.push_back({"Cookie", cookie});
    // The headers a browser adds when it submits a form to the site's own origin.
    if (method == "POST") {
      req.headers.push_back({"Origin", kOrigin});
      req.headers.push_back({"Sec-Fetch-Site", "same-origin"});
      req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    }
    auto res = httpcore::Fetch(port_, req);
    // A fatal assertion cannot be used in a function that returns a value, so a failed request is
    // recorded here and an empty response lets the caller's own checks fail too.
    EXPECT_TRUE(res.has_value()) << method << " " << target;
    return res.value_or(httpcore::ClientResponse{});
  }

  // Signs in through the sign-in page and form; returns the session cookie.
  std::string SignIn(const std::string& password, const std::string& expect_location) {
    // The login cookie and the hidden token must come from the same page load, as they are posted
    // together. The password goes into the form body without percent-encoding, so test passwords
    // must keep to characters such as letters, digits and hyphens.
    auto page = Fetch("GET", "/login/", "");
    EXPECT_EQ(page.status, 200);
    auto res = Fetch("POST", "/login/", CookiePair(page, "__Host-skelmir_login_csrf"),
                     "csrf_token=" + Hidden(page.body, "csrf_token") +
                         "&identifier=olga&password=" + password);
    EXPECT_EQ(res.status, 303) << res.body;
    EXPECT_EQ(res.headers.Get("Location"), expect_location);
    return CookiePair(res, "__Host-skelmir_session");
  }

  uint16_t port_ = 0;
};

TEST_F(ServerSigninTest, OneTimePasswordChangeThenOverviewAndSignOut) {
  BackgroundSkelmir server(dir_.path(), {"server", "-config=" + config_});
  ASSERT_TRUE(server.WaitListening(port_)) << server.Wait(1).err;
  std::string organization_name;
  {
    // Opens the data directory beside the running server and closes it again before the first
    // sign-in, so the server has to see a user it did not create itself.
    auto identity = identity::Services::Open(data_);
    ASSERT_TRUE(identity.has_value()) << identity.error().message();
    auto user = (*identity)->ProvisionUser(base::Context(), "olga", "olga@example.com", "Olga",
                                           kTemporary, /*password_change_required=*/true);
    ASSERT_TRUE(user.has_value()) << user.error().message();
    organization_name = user->organization.name;
    ASSERT_TRUE((*identity)->Close().has_value());
  }

  std::string first = SignIn(kTemporary, "/account/password/");
  // While the change is pending, a valid session asking for /app/ is sent back to the password
  // page.
  EXPECT_EQ(Fetch("GET", "/app/", first).headers.Get("Location"), "/account/password/");
  auto page = Fetch("GET", "/account/password/", first);
  ASSERT_EQ(page.status, 200);
  auto changed = Fetch("POST", "/account/password/", first,
                       "csrf_token=" + Hidden(page.body, "csrf_token") + "&current_password=" +
                           kTemporary + "&new_password=" + kChosen + "&confirm_password=" + kChosen);
  ASSERT_EQ(changed.status, 303) << changed.body;
  EXPECT_EQ(changed.headers.Get("Location"), "/login/?password=changed");
  // Changing the password ended the session that did it: the same cookie now leads to the sign-in
  // page.
  EXPECT_EQ(Fetch("GET", "/app/", first).headers.Get("Location"), "/login/");

  std::string second = SignIn(kChosen, "/app/");
  auto overview = Fetch("GET", "/app/", second);
  ASSERT_EQ(overview.status, 200) << overview.body;
  EXPECT_NE(overview.body.find("<h1>" + organization_name + "</h1>"), std::string::npos);
  auto out = Fetch("POST", "/logout/", second, "csrf_token=" + Hidden(overview.body, "csrf_token"));
  EXPECT_EQ(out.status, 303);
  // Resending the old cookie shows that sign-out ended the session on the server, not just in the
  // browser.
  EXPECT_EQ(Fetch("GET", "/app/", second).headers.Get("Location"), "/login/");

  server.Signal(SIGTERM);
  // Status 0 means the process exited by itself; death by the signal would be reported as -1.
  EXPECT_EQ(server.Wait().status, 0);
}

}  // namespace
}  // namespace skelmir::cmd
