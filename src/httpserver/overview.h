// Pieces of the organization overview that tests reach on their own: the
// four signal cards and the text of the projection backlog.
//
// Safe from any thread; OverviewSignals calls the store under the
// request's context.
#ifndef SKELMIR_HTTPSERVER_OVERVIEW_H_
#define SKELMIR_HTTPSERVER_OVERVIEW_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "httpserver/server.h"
#include "site/overview_page.h"
#include "web/httpmsg/message.h"

namespace skelmir::httpserver {

// "less than one second" below one second; otherwise the lag rounded to
// whole seconds (halves up) as "45s", "1m30s" or "2h0m5s".
std::string FormatProjectionLag(base::Duration lag);

// One card per signal (logs, metrics, traces, deployments), each holding
// "<signal> | window 1h | limit 20" run one after the other over the whole
// organization (no narrower scope, no sensitive fields) within the server's
// query budget. A query that does not parse or fails gives its card a
// one-column "Status" table reading "This bounded query is temporarily
// unavailable."; the others are unaffected.
std::vector<site::SignalView> OverviewSignals(const Server& server, const httpmsg::Request& req,
                                              std::string_view organization_id);

}  // namespace skelmir::httpserver

#endif  // SKELMIR_HTTPSERVER_OVERVIEW_H_
