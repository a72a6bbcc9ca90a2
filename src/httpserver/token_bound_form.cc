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
  if (base::TrimSpace(req.headers.Get("Origin")).empty()) return true;
  return websec::SameOrigin(req, public_origin);
}

}  // namespace skelmir::httpserver
