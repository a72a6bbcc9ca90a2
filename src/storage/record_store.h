// Reads of the control database shared by the record stores. Each runs on
// a connection the caller holds exclusively (the store's control handle
// under its lock, possibly inside a transaction). Errors are fixed texts.
#ifndef SKELMIR_STORAGE_RECORD_STORE_H_
#define SKELMIR_STORAGE_RECORD_STORE_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "base/time.h"
#include "storage/dashboard_model.h"
#include "storage/records.h"

namespace skelmir::storage::records {

base::Result<SavedQuery> ReadSavedQuery(const base::Context& ctx, base::SqliteDb& db,
                                        std::string_view organization_id, std::string_view id);

// Inserts a new saved query at revision 1 with the given text and tree
// JSON; the database's error is returned for the caller to replace.
struct NewSavedQuery {
  std::string_view organization_id;
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::string_view query_text;
  std::string_view ast_json;
  ResourceScope scope;
  std::string_view actor_user_id;
  std::string_view now_text;
};
base::Status InsertSavedQuery(const base::Context& ctx, base::SqliteDb& db,
                              const NewSavedQuery& q);

base::Result<AlertRule> ReadAlertRule(const base::Context& ctx, base::SqliteDb& db,
                                      std::string_view organization_id, std::string_view id);

// The incident row reader: nullopt when there is no such row; errors "read
// incident" and "stored incident is invalid".
base::Result<std::optional<Incident>> ReadIncident(const base::Context& ctx, base::SqliteDb& db,
                                                   std::string_view organization_id,
                                                   std::string_view id);
// The rule's incident that is not resolved, if any.
base::Result<std::optional<Incident>> ReadOpenIncident(const base::Context& ctx,
                                                       base::SqliteDb& db,
                                                       std::string_view organization_id,
                                                       std::string_view rule_id);
// Inside a transaction: numbers the event after the incident's last.
// Errors "sequence incident event" and "append incident event".
base::Status AppendIncidentEvent(const base::Context& ctx, base::SqliteDb& db,
                                 std::string_view organization_id, std::string_view incident_id,
                                 std::string_view event, std::string_view actor, base::Time now);
// Inside a transaction: marks the incident resolved at now and appends
// "resolved" by the actor. Error "resolve incident" or the append's.
base::Status ResolveIncident(const base::Context& ctx, base::SqliteDb& db, Incident& incident,
                             std::string_view actor, base::Time now);

// The dashboard with its widgets, every stored row checked.
base::Result<Dashboard> ReadDashboard(const base::Context& ctx, base::SqliteDb& db,
                                      std::string_view organization_id, std::string_view slug);
// Inside a transaction: a new dashboard row at version 2, revision 1. A
// taken slug is ErrDashboardSlugConflict, any other failure `failure`.
base::Status InsertDashboard(const base::Context& ctx, base::SqliteDb& db,
                             std::string_view organization_id, std::string_view id,
                             std::string_view slug, std::string_view name,
                             std::string_view description, const DashboardDefaults& defaults,
                             std::string_view actor, std::string_view now_text,
                             const char* failure);
// Inside a transaction: writes one prepared widget. Errors "encode
// dashboard query AST" and "store dashboard widget".
base::Status InsertDashboardWidget(const base::Context& ctx, base::SqliteDb& db,
                                   std::string_view organization_id,
                                   std::string_view dashboard_id, std::string_view actor,
                                   const DashboardPanel& widget, const std::string& now_text);

}  // namespace skelmir::storage::records

#endif  // SKELMIR_STORAGE_RECORD_STORE_H_
