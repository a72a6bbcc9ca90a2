// One-shot dashboard notices: a builder action that succeeded stores a
// short status code for the signed-in session and redirects with only the
// notice's ID in the URL; the next dashboard page consumes it and shows its
// sentence once.
//
//   std::string notice = CreateDashboardNotice(server, req, org, user,
//                                              kNoticeWidgetSaved);
//   RedirectDashboardWithNotice(res, dashboard.slug, org, notice);
//   ...
//   view.notice = ConsumeDashboardNoticeSentence(server, req, org, user,
//                                                first_notice_value);
//
// Nothing here reports an error: a notice that cannot be stored or read is
// simply not shown. Safe from any thread.
#ifndef SKELMIR_HTTPSERVER_DASHBOARD_NOTICE_H_
#define SKELMIR_HTTPSERVER_DASHBOARD_NOTICE_H_

#include <string>
#include <string_view>

#include "httpserver/server.h"
#include "web/httpmsg/message.h"

namespace skelmir::httpserver {

// The notice codes of dashboard actions.
inline constexpr std::string_view kNoticeDashboardCreated = "dashboard-created";
inline constexpr std::string_view kNoticeDashboardImported = "dashboard-imported";
inline constexpr std::string_view kNoticeSettingsSaved = "settings-saved";
inline constexpr std::string_view kNoticeWidgetSaved = "widget-saved";
inline constexpr std::string_view kNoticeWidgetRemoved = "widget-removed";
inline constexpr std::string_view kNoticeLayoutSaved = "layout-saved";

// The sentence a page shows for `code`; "" for a code outside the table.
std::string_view DashboardNoticeSentence(std::string_view code);

// Stores `code` for the request's session, organization and user and
// returns the notice's ID; "" without a session cookie or when the store
// refuses or fails.
std::string CreateDashboardNotice(const Server& server, const httpmsg::Request& req,
                                  std::string_view organization_id, std::string_view user_id,
                                  std::string_view code);

// 303 to "/app/dashboards/<slug>/?organization=<org>" with
// "&notice=<id>" only when `notice_id` is not empty; the slug is escaped as
// a path segment, the IDs as query components.
void RedirectDashboardWithNotice(httpmsg::Response& res, std::string_view slug,
                                 std::string_view organization_id, std::string_view notice_id);

// Consumes the notice `notice_id` (the first `notice` value of the page's
// query) for the request's session, organization and user, and returns its
// sentence. "" for an empty ID, without a session cookie, for no matching
// notice (another user's, organization's or session's, expired, already
// shown), an unknown code or any failure; a notice that does not match is
// left in place.
std::string ConsumeDashboardNoticeSentence(const Server& server, const httpmsg::Request& req,
                                           std::string_view organization_id,
                                           std::string_view user_id,
                                           std::string_view notice_id);

}  // namespace skelmir::httpserver

#endif  // SKELMIR_HTTPSERVER_DASHBOARD_NOTICE_H_
