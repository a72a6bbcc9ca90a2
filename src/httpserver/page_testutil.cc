/*
 * Drives the server as a browser would, for page tests. SignIn provisions a user and hands over to
 * SignInAgain, which posts the credentials and keeps the session cookie in a Browser value. Get
 * and PostForm then send that cookie, while CSRF derives a form token from the same session.
 * FormValue reads a field out of a returned page and FormBody encodes the fields for the next
 * post.
 */
#include "httpserver/page_testutil.h"

#include <cctype>

#include "base/context.h"
#include "web/websec/websec.h"

namespace skelmir::httpserver::testing {
namespace {

std::string FormEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because std::isalnum is undefined for negative values and the shift below must give
  // an index from 0 to 15. For example "&" is 0x26 and becomes "%26".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string SessionCookieValue(const httpcore::ClientResponse& res) {
  std::string line = res.headers.Get("Set-Cookie");
  std::string prefix = std::string(kSessionCookieName) + "=";
  if (!line.starts_with(prefix)) return "";
  // Without a ";" the count is still huge after the subtraction, and substr cuts it to the end of
  // the line.
  return line.substr(prefix.size(), line.find(';') - prefix.size());
}

}  // namespace

std::string FormValue(std::string_view html, std::string_view field) {
  std::string name = "name=\"" + std::string(field) + "\"";
  size_t at = html.find(name);
  if (at == std::string_view::npos) return "";
  size_t value = html.find("value=\"", at);
  size_t end_of_tag = html.find('>', at);
  // A value beyond the closing ">" belongs to a later element, so it counts as absent. The value
  // attribute must come after the name attribute to be found.
  if (value == std::string_view::npos || value > end_of_tag) return "";
  // Skips the 7 characters of value=" to reach the text, which is returned as it stands in the
  // page, with entities still escaped.
  value += 7;
  size_t close = html.find('"', value);
  return std::string(html.substr(value, close - value));
}

std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += FormEscape(name) + "=" + FormEscape(value);
  }
  return out;
}

Browser PageTest::SignIn(const std::string& username, bool must_change_password) {
  Browser browser;
  auto user = identity_->ProvisionUser(base::Context(), username, username + "@example.com",
                                       "User " + username, kPassword, must_change_password);
  EXPECT_TRUE(user.has_value()) << user.error().message();
  // A failed expectation does not stop the function, so this return keeps the empty result from
  // being read; the caller gets a Browser with empty fields.
  if (!user) return browser;
  browser.user_id = user->user.id;
  browser.organization_id = user->organization.id;
  return SignInAgain(browser, username);
}

Browser PageTest::SignInAgain(const Browser& browser, const std::string& username) {
  // Works on a copy: the ids carry over, the token and cookie are replaced, and the caller's first
  // session stays usable beside the new one.
  Browser again = browser;
  auto res = Do({"POST", "/api/v1/session", {{"Origin", kOrigin}},
                 "{\"identifier\":\"" + username + "\",\"password\":\"" + kPassword + "\"}"});
  EXPECT_EQ(res.status, 200) << res.body;
  again.session_token = SessionCookieValue(res);
  again.cookie = std::string(kSessionCookieName) + "=" + again.session_token;
  return again;
}

std::string PageTest::CSRF(const Browser& browser, std::string_view purpose) {
  auto token = websec::CSRFToken(browser.session_token, purpose);
  EXPECT_TRUE(token.has_value());
  return token ? *token : "";
}

httpcore::ClientResponse PageTest::Get(const std::string& target, const Browser& browser,
                                       const std::string& method) {
  httpcore::ClientRequest req{method, target, {}, ""};
  if (!browser.session_token.empty()) req.headers.push_back({"Cookie", browser.cookie});
  return Do(req);
}

httpcore::ClientResponse PageTest::PostForm(const std::string& target, const Browser& browser,
                                            const std::string& body,
                                            std::vector<std::pair<std::string, std::string>> headers) {
  std::vector<std::pair<std::string, std::string>> all = {
      {"Origin", kOrigin},
      {"Sec-Fetch-Site", "same-origin"},
      {"Content-Type", "application/x-www-form-urlencoded"},
  };
  if (!browser.session_token.empty()) all.push_back({"Cookie", browser.cookie});
  for (auto& [name, value] : headers) {
    bool replaced = false;
    for (auto& [have, old] : all) {
      // Names are compared exactly, so an override must use the same letter case as the defaults,
      // or it is added as a second header. An empty value keeps the header but blanks it.
      if (have == name) {
        old = value;
        replaced = true;
      }
    }
    if (!replaced) all.push_back({name, value});
  }
  return Do({"POST", target, all, body});
}

}  // namespace skelmir::httpserver::testing
