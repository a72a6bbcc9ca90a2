// Sends a page component as one complete HTML answer.
//
// Pure per request; safe from any thread.
#ifndef SKELMIR_HTTPSERVER_PAGE_H_
#define SKELMIR_HTTPSERVER_PAGE_H_

#include "tamsel/component.h"
#include "web/httpmsg/message.h"

namespace skelmir::httpserver {

// Renders `page` into memory under the request's context. On success the
// answer is `status` with Content-Type "text/html; charset=utf-8",
// Content-Length and, unless the method is HEAD, the page. When rendering
// fails nothing of the page is sent: the answer is the 500 problem
// "interface render unavailable". Headers set earlier (by the middleware)
// stay.
void RenderHTML(const httpmsg::Request& req, httpmsg::Response& res, int status,
                const tamsel::Component& page);

}  // namespace skelmir::httpserver

#endif  // SKELMIR_HTTPSERVER_PAGE_H_
