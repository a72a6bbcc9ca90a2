// The pieces every operator command shares: the data directory opened in
// order (process lock, store, identity services) and closed in reverse
// order on every way out, the authorization steps, and the compact JSON
// output.
//
//   DataDirectory dir;
//   if (auto ok = dir.Open(cfg, LockMode::kShared); !ok) return ok;
//   if (auto ok = RequirePermission(dir.identity(), actor, scope,
//                                   "organization.manage", "actor is not ..."); !ok) ...
//
// Not thread-safe: commands run on the main task alone.
#ifndef SKELMIR_CMD_OPERATOR_H_
#define SKELMIR_CMD_OPERATOR_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "cmd/server_flags.h"
#include "config/server_config.h"
#include "identity/services.h"
#include "storage/process_lock.h"
#include "storage/store.h"
#include "web/access/policy.h"

namespace skelmir::cmd {

enum class LockMode { kShared, kExclusive };

class DataDirectory {
 public:
  DataDirectory() = default;
  DataDirectory(const DataDirectory&) = delete;
  DataDirectory& operator=(const DataDirectory&) = delete;
  // Closes the identity services, the store and the lock, in that order;
  // errors from closing are not reported.
  ~DataDirectory();

  // Each step in turn; every error is returned unchanged.
  base::Status Lock(const config::Server& cfg, LockMode mode);
  base::Status OpenStore();
  base::Status OpenIdentity();
  // Lock, OpenStore, OpenIdentity.
  base::Status Open(const config::Server& cfg, LockMode mode);

  storage::Store& store() { return *store_; }
  identity::Services& identity() { return *identity_; }

 private:
  std::string root_;
  storage::ProcessLock lock_;
  std::unique_ptr<storage::Store> store_;
  std::unique_ptr<identity::Services> identity_;
};

// The context of every operation: never cancelled, no deadline.
base::Context OperationContext();
// The current time in UTC.
base::Time NowUTC();

// Who a command acts for and what it must hold. `checked_scope` must exist
// (ValidateResourceScope); `permission` is asked on `permission_scope`.
struct Authorization {
  std::string_view actor;
  std::string_view permission;
  access::Scope permission_scope;
  access::Scope checked_scope;
  std::string_view denial;
  bool scope_first = false;  // check the scope before the permission
};

// The operator command skeleton after parsing and pre-checks: loads the
// configuration, opens the data directory shared and authorizes. Returns
// the configuration; every error unchanged, a denial as its message.
base::Result<config::Server> OpenAuthorized(const ServerConfigFlags& flags, DataDirectory& dir,
                                            const Authorization& auth);

// Authorize `actor` for `permission` on `scope`; an error is returned
// unchanged, a denial as `denial`.
base::Status RequirePermission(identity::Services& identity, std::string_view actor,
                               const access::Scope& scope, std::string_view permission,
                               std::string_view denial);

// The failure of a command whose one-time token could not be written to its
// file, after the record it belongs to was withdrawn (or not):
//   "<prefix>: <write error>; <cancelled>"                 when `cancel` is ok
//   "<prefix>: <write error>; <cancel_failed>: <its error>" otherwise
// The write error stays reachable.
base::Error TokenNotDelivered(std::string_view prefix, const base::Error& write,
                              const base::Status& cancel, std::string_view cancelled,
                              std::string_view cancel_failed);

// A compact JSON object written member by member and printed with a
// newline.
class JsonLine {
 public:
  JsonLine();
  base::JsonWriter& w() { return writer_; }
  // Adds a time member in RFC 3339 (UTC, up to nine fraction digits).
  void TimeMember(std::string_view name, base::Time t);
  // Closes the object and prints it.
  base::Status Print();

 private:
  std::string out_;
  base::JsonWriter writer_;
  base::Status time_status_;
};

}  // namespace skelmir::cmd

#endif  // SKELMIR_CMD_OPERATOR_H_
