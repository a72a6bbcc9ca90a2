// HTTP cookies: reading the Cookie request headers and writing one
// Set-Cookie line, with the grammar and attribute order of Go's net/http.
#ifndef SKELMIR_WEB_HTTPMSG_COOKIE_H_
#define SKELMIR_WEB_HTTPMSG_COOKIE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "web/httpmsg/message.h"

namespace skelmir::httpmsg {

enum class SameSite { kUnset, kDefault, kLax, kStrict, kNone };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  base::Time expires;   // zero: no Expires attribute
  int64_t max_age = 0;  // > 0: Max-Age=N; < 0: Max-Age=0; 0: absent
  bool http_only = false;
  bool secure = false;
  SameSite same_site = SameSite::kUnset;

  // The Set-Cookie value: "name=value; Path=/; Expires=<IMF-fixdate>;
  // Max-Age=N; HttpOnly; Secure; SameSite=Strict" (absent attributes left
  // out). A value with a space or comma is written in double quotes.
  std::string String() const;
};

// The cookies of every Cookie header line, in order. Parts whose name is not
// a token or whose value breaks the cookie-value grammar are skipped; a value
// in double quotes loses them.
std::vector<Cookie> ReadCookies(const Header& headers);

// Adds a Set-Cookie line for `cookie`.
void SetCookie(Response& res, const Cookie& cookie);

}  // namespace skelmir::httpmsg

#endif  // SKELMIR_WEB_HTTPMSG_COOKIE_H_
