// The incident inbox and the incident and alert-rule forms.
// Not served yet: every route answers 501.
#include "httpserver/responses.h"
#include "httpserver/server.h"

namespace skelmir::httpserver {

void Server::IncidentInbox(const httpmsg::Request&, httpmsg::Response& res) {
  WriteProblem(res, 501, "endpoint not available");
}

void Server::OfflineIncidentInbox(const httpmsg::Request&, httpmsg::Response& res) {
  WriteProblem(res, 501, "endpoint not available");
}

void Server::CreateAlertRule(const httpmsg::Request&, httpmsg::Response& res) {
  WriteProblem(res, 501, "endpoint not available");
}

void Server::TransitionIncident(const httpmsg::Request&, httpmsg::Response& res) {
  WriteProblem(res, 501, "endpoint not available");
}

}  // namespace skelmir::httpserver
