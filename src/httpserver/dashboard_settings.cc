// Dashboard settings, the widget builder, removal and layout.
// Not served yet: every route answers 501.
#include "httpserver/responses.h"
#include "httpserver/server.h"

namespace skelmir::httpserver {

void Server::DashboardSettingsPage(const httpmsg::Request&, httpmsg::Response& res) {
  WriteProblem(res, 501, "endpoint not available");
}

void Server::SaveDashboardSettings(const httpmsg::Request&, httpmsg::Response& res) {
  WriteProblem(res, 501, "endpoint not available");
}

void Server::WidgetBuilderPage(const httpmsg::Request&, httpmsg::Response& res) {
  WriteProblem(res, 501, "endpoint not available");
}

void Server::SaveDashboardWidget(const httpmsg::Request&, httpmsg::Response& res) {
  WriteProblem(res, 501, "endpoint not available");
}

void Server::RemoveDashboardWidget(const httpmsg::Request&, httpmsg::Response& res) {
  WriteProblem(res, 501, "endpoint not available");
}

void Server::MoveDashboardWidget(const httpmsg::Request&, httpmsg::Response& res) {
  WriteProblem(res, 501, "endpoint not available");
}

void Server::SaveDashboardLayout(const httpmsg::Request&, httpmsg::Response& res) {
  WriteProblem(res, 501, "endpoint not available");
}

}  // namespace skelmir::httpserver
