/*
 * Opens and closes the data directory for the operator commands, authorizes their actor and builds
 * their JSON output. Lock records the directory's path, which OpenStore and OpenIdentity then use,
 * so it has to come first. OpenAuthorized chains loading, opening and both authorization checks,
 * and hands back the configuration for the caller's further work.
 */
#include "cmd/operator.h"

#include "base/clock.h"
#include "cmd/output.h"

namespace skelmir::cmd {

// Also runs after an opening that stopped halfway, so a store or identity services never opened
// are null and skipped. The lock goes last to keep the directory held while the others close.
DataDirectory::~DataDirectory() {
  // Closing errors are not reported: the command's result is already known.
  if (identity_) (void)identity_->Close();
  if (store_) (void)store_->Close();
  (void)lock_.Close();
}

base::Status DataDirectory::Lock(const config::Server& cfg, LockMode mode) {
  root_ = cfg.data_dir;
  auto lock = storage::AcquireProcessLock(root_, mode == LockMode::kExclusive);
  if (!lock) return base::Fail(lock.error());
  lock_ = std::move(*lock);
  return base::Ok();
}

base::Status DataDirectory::OpenStore() {
  auto store = storage::Store::Open(root_);
  if (!store) return base::Fail(store.error());
  store_ = std::move(*store);
  return base::Ok();
}

base::Status DataDirectory::OpenIdentity() {
  auto services = identity::Services::Open(root_);
  if (!services) return base::Fail(services.error());
  identity_ = std::move(*services);
  return base::Ok();
}

base::Status DataDirectory::Open(const config::Server& cfg, LockMode mode) {
  if (auto ok = Lock(cfg, mode); !ok) return ok;
  if (auto ok = OpenStore(); !ok) return ok;
  return OpenIdentity();
}

base::Context OperationContext() { return base::Context::Background(); }

base::Time NowUTC() { return base::RealClock().Now().UTC(); }

base::Status RequirePermission(identity::Services& identity, std::string_view actor,
                               const access::Scope& scope, std::string_view permission,
                               std::string_view denial) {
  auto decision = identity.access().Authorize(OperationContext(), actor, scope, permission);
  if (!decision) return base::Fail(decision.error());
  if (!decision->allowed) return base::Fail(std::string(denial));
  return base::Ok();
}

// On failure `dir` may already be open; it belongs to the caller, whose destructor call closes it.
base::Result<config::Server> OpenAuthorized(const ServerConfigFlags& flags, DataDirectory& dir,
                                            const Authorization& auth) {
  auto cfg = flags.Load();
  if (!cfg) return base::Fail(cfg.error());
  if (auto ok = dir.Open(*cfg, LockMode::kShared); !ok) return base::Fail(ok.error());
  auto check_scope = [&]() {
    return dir.identity().ValidateResourceScope(OperationContext(), auth.checked_scope);
  };
  // The order decides which error is reported when both checks would fail: by default an actor
  // without the permission gets the denial and does not learn whether the scope exists.
  if (auth.scope_first) {
    if (auto ok = check_scope(); !ok) return base::Fail(ok.error());
  }
  if (auto ok = RequirePermission(dir.identity(), auth.actor, auth.permission_scope,
                                  auth.permission, auth.denial);
      !ok) {
    return base::Fail(ok.error());
  }
  if (!auth.scope_first) {
    if (auto ok = check_scope(); !ok) return base::Fail(ok.error());
  }
  return cfg;
}

base::Error TokenNotDelivered(std::string_view prefix, const base::Error& write,
                              const base::Status& cancel, std::string_view cancelled,
                              std::string_view cancel_failed) {
  std::string message = std::string(prefix) + ": " + write.message() + "; ";
  // True means the withdrawal succeeded, so the message ends in the fixed text; otherwise it adds
  // the reason the withdrawal failed.
  if (cancel) {
    message += cancelled;
  } else {
    message += std::string(cancel_failed) + ": " + cancel.error().message();
  }
  return base::Error::WithCause(std::move(message), write);
}

// `out_` is declared before `writer_` and so is already constructed when the writer receives it;
// keep that order in the class.
JsonLine::JsonLine() : writer_(out_) { writer_.BeginObject(); }

void JsonLine::TimeMember(std::string_view name, base::Time t) {
  auto text = t.UTC().FormatRFC3339Nano();
  if (!text) {
    // Kept for Print to return, which lets callers add members without checking each one.
    time_status_ = base::Fail(text.error());
    return;
  }
  writer_.StringMember(name, *text);
}

// Call once, after the last member. A failed time or writer status returns before PrintLine, so an
// incomplete object is not printed.
base::Status JsonLine::Print() {
  writer_.EndObject();
  if (!time_status_) return time_status_;
  if (!writer_.status()) return writer_.status();
  return PrintLine(out_);
}

}  // namespace skelmir::cmd
