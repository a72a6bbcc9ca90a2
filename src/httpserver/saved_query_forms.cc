// Saved-query forms: typed query text, or text built from the assisted
// builder's fixed choices. Both save a new organization-wide saved query
// and return to the overview's saved work.
#include <string>

#include "base/url_query.h"
#include "httpserver/assisted_query.h"
#include "httpserver/dashboard_access.h"
#include "httpserver/responses.h"
#include "httpserver/server.h"
#include "storage/records.h"

namespace skelmir::httpserver {
namespace {

// Stores the query as a new saved query of the form's organization and
// sends the browser to the overview's saved-work section. Every refusal of
// the store, its own failures included, answers 422 "saved query
// rejected".
void SaveQuery(const Server& server, const httpmsg::Request& req, httpmsg::Response& res,
               const DashboardFormAccess& access, std::string query_text) {
  storage::SavedQueryInput input;
  input.organization_id = access.organization_id;
  input.name = access.form.at("name").front();
  input.description = access.form.at("description").front();
  input.query = std::move(query_text);
  input.actor_user_id = access.principal.user.id;
  input.max_rows = server.options().max_query_rows;
  auto saved = server.store().SaveQuery(req.context, input, server.Now());
  if (!saved) return WriteProblem(res, 422, "saved query rejected");
  res.status = 303;
  res.headers.Set("Location", "/app/?organization=" + base::QueryEscape(access.organization_id) +
                                  "#saved-work");
}

}  // namespace

void Server::CreateSavedQuery(const httpmsg::Request& req, httpmsg::Response& res) {
  auto access = AuthorizeManagementFormFields(
      *this, req, res, {"organization_id", "csrf_token", "name", "description", "query"}, {});
  if (!access.ok) return;
  SaveQuery(*this, req, res, access, access.form.at("query").front());
}

void Server::CreateBuiltQuery(const httpmsg::Request& req, httpmsg::Response& res) {
  auto access = AuthorizeManagementFormFields(
      *this, req, res,
      {"organization_id", "csrf_token", "name", "description", "signal", "filter_operator",
       "window", "aggregate", "limit"},
      {"filter_field", "filter_value", "aggregate_field", "group_by", "bucket"});
  if (!access.ok) return;
  auto text = BuildAssistedQuery(access.form, options_.max_query_rows);
  if (!text) return WriteProblem(res, 422, "assisted query rejected");
  SaveQuery(*this, req, res, access, std::move(*text));
}

}  // namespace skelmir::httpserver
