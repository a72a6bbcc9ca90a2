// Explore: one bounded ad-hoc query.
// Not served yet: every route answers 501.
#include "httpserver/responses.h"
#include "httpserver/server.h"

namespace skelmir::httpserver {

void Server::ExplorePage(const httpmsg::Request&, httpmsg::Response& res) {
  WriteProblem(res, 501, "endpoint not available");
}

void Server::ExploreForm(const httpmsg::Request&, httpmsg::Response& res) {
  WriteProblem(res, 501, "endpoint not available");
}

}  // namespace skelmir::httpserver
