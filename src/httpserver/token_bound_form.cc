#include "httpserver/token_bound_form.h"

#include <string>

#include "base/text.h"
#include "web/websec/websec.h"

namespace skelmir::httpserver {

bool TokenBoundFormRequest(const httpmsg::Request& req, std::string_view public_origin,
                           bool token_valid) {
  if (!token_valid) return false;
  std::string site = base::ToLower(base::TrimSpace(req.headers.Get("Sec-Fetch-Site")));
  if (!site.empty() && site != "same-origin" && site != "none") return false;
  const std::string origin_header = req.headers.Get("Origin");
  std::string_view origin = base::TrimSpace(origin_header);
  if (origin.empty()) return true;
  // Under "Referrer-Policy: no-referrer" browsers send "Origin: null" with
  // every form post, our own included; the browser's own fetch-site value
  // then tells where the form came from.
  if (origin == "null" && site == "same-origin") return true;
  return websec::SameOrigin(req, public_origin);
}

}  // namespace skelmir::httpserver
