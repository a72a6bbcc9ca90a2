// Removing a widget, moving one a place up or down, and saving the whole
// layout (order and sizes) of a dashboard.
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "httpcore/router.h"
#include "httpserver/dashboard_access.h"
#include "httpserver/dashboard_builder.h"
#include "httpserver/dashboard_notice.h"
#include "httpserver/responses.h"
#include "httpserver/server.h"

namespace skelmir::httpserver {
namespace {

// The remove and move forms carry a few short values, while the layout form lists an ID, and
// possibly a size, per widget, hence its higher limit.
constexpr int64_t kRemoveFormLimit = 16384;
constexpr int64_t kMoveFormLimit = 16384;
constexpr int64_t kLayoutFormLimit = 24576;

// Stores the layout and answers: 409 `conflict` on any refusal, otherwise
// the redirect with the "layout saved" notice.
void StoreLayout(const Server& server, const httpmsg::Request& req, httpmsg::Response& res,
                 const DashboardFormAccess& access, const storage::Dashboard& dashboard,
                 const std::vector<storage::DashboardLayoutItem>& items,
                 std::string_view conflict) {
  // The revision comes from the submitted form and not from the dashboard just loaded, so the
  // store judges the layout against what the user's page showed. Using the loaded revision would
  // hide a change made after that page opened. A form without a readable revision passes 0.
  auto saved = server.store().SaveDashboardLayout(
      req.context, access.organization_id, dashboard.id, FormRevision(access.form).value_or(0),
      items, access.principal.user.id, server.Now());
  if (!saved) {
    WriteProblem(res, 409, conflict);
    return;
  }
  // Created after the save succeeded, so a refused layout never announces itself as saved. An
  // empty ID is fine here: the redirect then leaves the notice parameter out.
  std::string notice = CreateDashboardNotice(server, req, access.organization_id,
                                             access.principal.user.id, kNoticeLayoutSaved);
  RedirectDashboardWithNotice(res, dashboard.slug, access.organization_id, notice);
}

}  // namespace

// Unlike the move and layout handlers, this one never loads the dashboard. It hands the form's
// dashboard ID and revision and the path's widget ID straight to the store, which decides whether
// they still fit together, and any refusal becomes one 409.
void Server::RemoveDashboardWidget(const httpmsg::Request& req, httpmsg::Response& res) {
  auto access = AuthorizeDashboardFlexibleForm(
      *this, req, res, {"organization_id", "csrf_token", "dashboard_id", "expected_revision"},
      kRemoveFormLimit, {});
  if (!access.ok) return;
  // The form names the dashboard by ID; the path's slug only serves the
  // redirect.
  auto removed = store_->RemoveDashboardWidget(
      req.context, access.organization_id, FirstFormValue(access.form, "dashboard_id"),
      httpcore::PathValue(req, "widget"), FormRevision(access.form).value_or(0),
      access.principal.user.id, Now());
  if (!removed) {
    WriteProblem(res, 409, "dashboard widget changed; reload before removing it");
    return;
  }
  std::string notice = CreateDashboardNotice(*this, req, access.organization_id,
                                             access.principal.user.id, kNoticeWidgetRemoved);
  RedirectDashboardWithNotice(res, httpcore::PathValue(req, "slug"), access.organization_id,
                              notice);
}

// Finds the widget in the stored order, swaps it with its neighbour and submits the complete
// renumbered layout through StoreLayout, so a move is stored the same way as a full layout save.
void Server::MoveDashboardWidget(const httpmsg::Request& req, httpmsg::Response& res) {
  auto access = AuthorizeDashboardFlexibleForm(
      *this, req, res,
      {"organization_id", "csrf_token", "dashboard_id", "expected_revision", "direction"},
      kMoveFormLimit, {});
  if (!access.ok) return;
  auto dashboard = LoadFormDashboard(*this, req, res, access.organization_id, access.form);
  if (!dashboard) return;

  const std::string widget_id = httpcore::PathValue(req, "widget");
  const std::vector<storage::DashboardPanel>& panels = dashboard->panels;
  // The panel count doubles as "not found", since no real index can equal it.
  size_t index = panels.size();
  for (size_t i = 0; i < panels.size(); ++i) {
    if (panels[i].id == widget_id) {
      index = i;
      break;
    }
  }
  const std::string direction = FirstFormValue(access.form, "direction");
  // Signed on purpose: moving the first widget up gives -1, which the range check below can catch,
  // where an unsigned value would wrap round to a huge number.
  int64_t target = 0;
  if (direction == "up") {
    target = static_cast<int64_t>(index) - 1;
  } else if (direction == "down") {
    target = static_cast<int64_t>(index) + 1;
  } else {
    WriteProblem(res, 400, "dashboard move direction is invalid");
    return;
  }
  // The index needs its own test because an unknown widget can still yield a target in range: with
  // three panels, index 3 moved up gives target 2, and the swap would then read past the end of
  // the order.
  if (index == panels.size() || target < 0 || target >= static_cast<int64_t>(panels.size())) {
    WriteProblem(res, 409, "dashboard widget cannot move in that direction");
    return;
  }

  // Pointers into the loaded dashboard's panels, which stay valid because that vector isn't
  // changed while they are in use.
  std::vector<const storage::DashboardPanel*> order;
  order.reserve(panels.size());
  for (const storage::DashboardPanel& panel : panels) order.push_back(&panel);
  std::swap(order[index], order[static_cast<size_t>(target)]);
  // Positions are handed out afresh from 0, and each size travels with its panel. Moving B down in
  // A, B, C gives A 0, C 1, B 2.
  std::vector<storage::DashboardLayoutItem> items;
  items.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    items.push_back({order[i]->id, static_cast<int64_t>(i), order[i]->size});
  }
  StoreLayout(*this, req, res, access, *dashboard, items,
              "dashboard layout changed; reload before moving widgets");
}

// Turns the comma-separated order into one item per ID, taking sizes from the form or, without
// them, from the stored panels. IDs aren't checked against the dashboard here; unknown or repeated
// ones go on to the store as they came.
void Server::SaveDashboardLayout(const httpmsg::Request& req, httpmsg::Response& res) {
  auto access = AuthorizeDashboardFlexibleForm(
      *this, req, res,
      {"organization_id", "csrf_token", "dashboard_id", "expected_revision", "order"},
      kLayoutFormLimit, {"sizes"});
  if (!access.ok) return;
  auto dashboard = LoadFormDashboard(*this, req, res, access.organization_id, access.form);
  if (!dashboard) return;

  // No trimming: an empty piece stays an empty ID, which the store refuses.
  const std::string order_text = FirstFormValue(access.form, "order");
  // These are views into order_text, which must therefore outlive them; the items built at the end
  // take their own copies.
  std::vector<std::string_view> ids = base::Split(order_text, ",");
  const std::string sizes_text = FirstFormValue(access.form, "sizes");
  std::vector<std::string> sizes;
  if (!sizes_text.empty()) {
    for (std::string_view size : base::Split(sizes_text, ",")) sizes.emplace_back(size);
    // Sizes pair with IDs by index, so the counts must agree before the loop below reads sizes[i].
    // Three IDs with two sizes are answered with 400.
    if (sizes.size() != ids.size()) {
      WriteProblem(res, 400, "dashboard layout is invalid");
      return;
    }
  } else {
    // Each widget keeps its current size; an unknown ID gets none.
    for (std::string_view id : ids) {
      std::string size;
      for (const storage::DashboardPanel& panel : dashboard->panels) {
        if (panel.id == id) {
          size = panel.size;
          break;
        }
      }
      // Pushed even when no panel matched, which keeps the two lists equally long.
      sizes.push_back(std::move(size));
    }
  }
  std::vector<storage::DashboardLayoutItem> items;
  items.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    items.push_back({std::string(ids[i]), static_cast<int64_t>(i), sizes[i]});
  }
  StoreLayout(*this, req, res, access, *dashboard, items,
              "dashboard layout changed; reload before saving");
}

}  // namespace skelmir::httpserver
