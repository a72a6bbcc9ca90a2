// Live views: what an open page's live-update stream listens to, and the
// observed-query leases a dashboard view holds while it is open.
//
//   auto view = LiveViewSignals(server, ctx, query, user_id, org_id, "explore.logs");
//   // view->keys == {"logs"}, view->permission == "telemetry.query"
//   auto leases = AcquireObservedDashboardLeases(server, ctx, query, user_id, org_id, view_name);
//   ...
//   leases->Release();  // also done by destruction
//
// `query` is the stream request's parsed query (its `widgets` value and the
// dashboard filter keys are read from it). The functions read the store
// and the identity services through `server` and are safe from any thread;
// an ObservedLeaseSet belongs to one thread at a time.
#ifndef SKELMIR_HTTPSERVER_LIVE_VIEW_H_
#define SKELMIR_HTTPSERVER_LIVE_VIEW_H_

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/url_query.h"
#include "httpserver/observed_materializer.h"
#include "httpserver/server.h"
#include "storage/dashboard_model.h"

namespace skelmir::httpserver {

inline const base::Error ErrUnknownLiveView = base::Error::New("unknown live view");
inline const base::Error ErrInvalidLiveSignal = base::Error::New("invalid signal");
inline const base::Error ErrInvalidWidgetSelection =
    base::Error::New("visible dashboard widget selection is invalid");

struct LiveView {
  // The hub keys the view listens to; absent means every key.
  std::optional<std::vector<std::string>> keys;
  // The organization permission the viewer needs.
  std::string permission;
};

// The keys and permission of `view`: "overview" (every key,
// dashboards.read), "incidents" (incidents.read), "explore.<signal>" (that
// signal, telemetry.query; ErrInvalidLiveSignal for another name) or
// "dashboard.<slug>" (dashboards.read; the distinct signals of the visible
// widgets whose query the user may run, in byte order, possibly none).
// Other views fail with ErrUnknownLiveView. A dashboard view fails with the
// store's error for an unknown dashboard, ErrInvalidWidgetSelection, or
// the error of a widget's query, scope or authorization check.
base::Result<LiveView> LiveViewSignals(const Server& server, const base::Context& ctx,
                                       const base::UrlValues& query, std::string_view user_id,
                                       std::string_view organization_id, std::string_view view);

// The IDs of the visible widgets: every widget for an empty selection,
// otherwise the comma-separated IDs, each non-empty, a widget of `panels`
// and given once (else ErrInvalidWidgetSelection).
base::Result<std::set<std::string>> VisibleDashboardWidgets(
    std::string_view selection, const std::vector<storage::DashboardPanel>& panels);

// Leases held for one stream, released in the order they were taken.
class ObservedLeaseSet {
 public:
  ObservedLeaseSet() = default;
  ObservedLeaseSet(ObservedLeaseSet&&) noexcept = default;
  ObservedLeaseSet& operator=(ObservedLeaseSet&& other) noexcept;
  ~ObservedLeaseSet() { Release(); }

  // Releases every lease once; later calls do nothing.
  void Release();
  size_t size() const { return leases_.size(); }

 private:
  friend base::Result<ObservedLeaseSet> AcquireObservedDashboardLeases(
      const Server&, const base::Context&, const base::UrlValues&, std::string_view,
      std::string_view, std::string_view);
  std::vector<ObservedLease> leases_;
};

// For a dashboard view: one lease per distinct observed-query key of the
// visible logs widgets that read an observed stream, keyed exactly as the
// dashboard's panels key their shared results (the widget's ID and
// revision, its tree after the request's dashboard filters when it
// inherits them, its scope and the viewer's sensitive-field permission).
// Widgets the viewer may not query, or whose scope no longer exists, are
// skipped. Other views take none. Any other failure (bad filter values, a
// store or authorization error) releases what was taken and is returned.
// Without a materializer nothing is leased.
base::Result<ObservedLeaseSet> AcquireObservedDashboardLeases(
    const Server& server, const base::Context& ctx, const base::UrlValues& query,
    std::string_view user_id, std::string_view organization_id, std::string_view view);

}  // namespace skelmir::httpserver

#endif  // SKELMIR_HTTPSERVER_LIVE_VIEW_H_
