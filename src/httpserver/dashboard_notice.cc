/*
 * Carries a short success message across a redirect. After an action succeeds, its code is stored
 * under the session token, organization and user, and the resulting ID travels in the redirect's
 * query. The page that follows trades that ID for the code and looks up its sentence. Failures on
 * either side collapse into an empty string, so callers can pass results along without checking
 * them.
 */
#include "httpserver/dashboard_notice.h"

#include <utility>

#include "base/url_query.h"
#include "web/authhttp/session_cookie.h"

namespace skelmir::httpserver {

// The returned view points at a string literal, so it stays valid after the call. A new code needs
// a row here, or its notice is consumed and shows nothing.
std::string_view DashboardNoticeSentence(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kSentences[] = {
      {kNoticeDashboardCreated, "Dashboard created. Add the first widget when you are ready."},
      {kNoticeDashboardImported, "Dashboard imported from the validated JSON preview."},
      {kNoticeSettingsSaved, "Dashboard settings saved."},
      {kNoticeWidgetSaved, "Widget saved."},
      {kNoticeWidgetRemoved, "Widget removed."},
      {kNoticeLayoutSaved, "Dashboard layout saved."},
  };
  for (const auto& [known, sentence] : kSentences) {
    if (known == code) return sentence;
  }
  return {};
}

std::string CreateDashboardNotice(const Server& server, const httpmsg::Request& req,
                                  std::string_view organization_id, std::string_view user_id,
                                  std::string_view code) {
  auto token = authhttp::SessionToken(req, server.cookie());
  // The notice is bound to the session token, so without one there is nothing to store it under.
  if (!token || token->empty()) return {};
  auto id = server.store().CreateDashboardNotice(req.context, organization_id, user_id, *token,
                                                 code, server.Now());
  // A notice is a courtesy: the action already succeeded, so a failure to
  // store it only means the next page shows none.
  if (!id) return {};
  return *std::move(id);
}

void RedirectDashboardWithNotice(httpmsg::Response& res, std::string_view slug,
                                 std::string_view organization_id, std::string_view notice_id) {
  std::string location = "/app/dashboards/" + base::PathEscape(slug) +
                         "/?organization=" + base::QueryEscape(organization_id);
  if (!notice_id.empty()) location += "&notice=" + base::QueryEscape(notice_id);
  // 303 makes the browser fetch the location with GET, so reloading the resulting page does not
  // submit the form again.
  res.status = 303;
  res.headers.Set("Location", location);
}

std::string ConsumeDashboardNoticeSentence(const Server& server, const httpmsg::Request& req,
                                           std::string_view organization_id,
                                           std::string_view user_id,
                                           std::string_view notice_id) {
  if (notice_id.empty()) return {};
  auto token = authhttp::SessionToken(req, server.cookie());
  if (!token || token->empty()) return {};
  auto code = server.store().ConsumeDashboardNotice(req.context, organization_id, user_id,
                                                    *token, notice_id, server.Now());
  // A store failure and a notice that does not match end the same way, with no sentence.
  if (!code) return {};
  return std::string(DashboardNoticeSentence(*code));
}

}  // namespace skelmir::httpserver
