// The installable application: web manifest, service worker and the
// offline page the worker shows when the server cannot be reached.
#include "httpserver/responses.h"
#include "httpserver/server.h"

namespace skelmir::httpserver {

void Server::WebManifest(const httpmsg::Request&, httpmsg::Response& res) {
  WriteProblem(res, 501, "endpoint not available");
}

void Server::ServiceWorker(const httpmsg::Request&, httpmsg::Response& res) {
  WriteProblem(res, 501, "endpoint not available");
}

void Server::OfflineShell(const httpmsg::Request&, httpmsg::Response& res) {
  WriteProblem(res, 501, "endpoint not available");
}

}  // namespace skelmir::httpserver
