// The dashboards index, empty-dashboard creation and import.
// Not served yet: every route answers 501.
#include "httpserver/responses.h"
#include "httpserver/server.h"

namespace skelmir::httpserver {

void Server::DashboardsPage(const httpmsg::Request&, httpmsg::Response& res) {
  WriteProblem(res, 501, "endpoint not available");
}

void Server::NewDashboardPage(const httpmsg::Request&, httpmsg::Response& res) {
  WriteProblem(res, 501, "endpoint not available");
}

void Server::CreateEmptyDashboard(const httpmsg::Request&, httpmsg::Response& res) {
  WriteProblem(res, 501, "endpoint not available");
}

void Server::DashboardImportPage(const httpmsg::Request&, httpmsg::Response& res) {
  WriteProblem(res, 501, "endpoint not available");
}

void Server::PreviewDashboardImport(const httpmsg::Request&, httpmsg::Response& res) {
  WriteProblem(res, 501, "endpoint not available");
}

void Server::ApplyDashboardImport(const httpmsg::Request&, httpmsg::Response& res) {
  WriteProblem(res, 501, "endpoint not available");
}

}  // namespace skelmir::httpserver
