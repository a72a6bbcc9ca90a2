/*
 * Guards browser requests with two independent checks that keep no state. CSRFToken derives a
 * token from a key and a purpose, and VerifyCSRF derives it again to compare with the one
 * presented. SameOrigin judges a request by its headers: fetch metadata can refuse it outright,
 * then Origin decides if present, and the method is the last resort.
 */
#include "web/websec/websec.h"

#include <optional>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/url.h"

namespace skelmir::websec {

const base::Error ErrInvalidCSRFInput = base::Error::New("websec: invalid CSRF input");

namespace {

constexpr size_t kMinKeyBytes = 16;
constexpr size_t kMaxPurposeBytes = 128;

using base::ParseUrl;
using base::UrlParts;

bool CleanOrigin(const UrlParts& u) {
  return !u.has_user && u.opaque.empty() && u.path.empty() && !u.has_query && !u.has_fragment;
}

}  // namespace

base::Result<std::string> CSRFToken(std::string_view key, std::string_view purpose) {
  // The explicit length of 3 keeps the leading NUL in the set; without it the set would be empty.
  if (key.size() < kMinKeyBytes || purpose.empty() || purpose.size() > kMaxPurposeBytes ||
      purpose.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return base::Fail(ErrInvalidCSRFInput);
  }
  base::Sha256Digest mac = base::HmacSha256(key, purpose);
  return base::Base64UrlEncode(std::span<const uint8_t>(mac));
}

bool VerifyCSRF(std::string_view key, std::string_view purpose, std::string_view presented) {
  auto expected = CSRFToken(key, purpose);
  if (!expected || presented.size() != expected->size()) return false;
  return base::ConstantTimeEqual(*expected, presented);
}

bool SameOrigin(const httpmsg::Request& req, std::string_view public_origin) {
  std::string fetch_site = base::ToLower(base::TrimSpace(req.headers.Get("Sec-Fetch-Site")));
  // Checked first, so "cross-site" or "same-site" refuses even a request whose Origin matches.
  if (!fetch_site.empty() && fetch_site != "same-origin" && fetch_site != "none") return false;

  std::string origin_header = req.headers.Get("Origin");
  std::string_view origin = base::TrimSpace(origin_header);
  if (!origin.empty()) {
    auto want = ParseUrl(public_origin);
    // A public origin that is not bare, such as one ending in a slash, refuses every request that
    // carries an Origin.
    if (!want || want->scheme.empty() || want->host.empty() || !CleanOrigin(*want)) return false;
    auto got = ParseUrl(origin);
    if (!got || !CleanOrigin(*got)) return false;
    return base::ToLower(got->scheme) == base::ToLower(want->scheme) &&
           base::ToLower(got->host) == base::ToLower(want->host);
  }
  if (!fetch_site.empty()) return true;
  return req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
}

}  // namespace skelmir::websec
