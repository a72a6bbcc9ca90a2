/*
 * Renders the component into a memory buffer first and fills in the response only once the outcome
 * is known, so a render that fails halfway becomes a clean 500 problem.
 */
#include "httpserver/page.h"

#include "base/log.h"
#include "httpserver/responses.h"

namespace skelmir::httpserver {

void RenderHTML(const httpmsg::Request& req, httpmsg::Response& res, int status,
                const tamsel::Component& page) {
  tamsel::StringWriter buffer;
  base::Status rendered = tamsel::Render(&req.context, &buffer, &page);
  if (!rendered) {
    base::Logf("web: rendering %s failed: %s", req.method.c_str(),
               rendered.error().message().c_str());
    WriteProblem(res, 500, "interface render unavailable");
    return;
  }
  res.status = status;
  res.headers.Set("Content-Type", "text/html; charset=utf-8");
  // Measured before Take hands the text over, and on HEAD too, so both methods announce the same
  // length.
  res.headers.Set("Content-Length", std::to_string(buffer.str().size()));
  res.body = req.method == "HEAD" ? std::string() : buffer.Take();
}

}  // namespace skelmir::httpserver
