/*
 * Opens one SQLite file behind two handles and keeps the user, organization and access services
 * working on it as a unit. The store carries those services and the multi-row writes, while a
 * separate one-connection pool, `control_`, answers the short queries written here; once it is
 * null, those queries report the bundle as closed. Provisioning runs the services against
 * capturing repositories first, then writes the captured records through the store in one
 * transaction. Bootstrapping wraps that same path in a file lock and a check that no user exists
 * yet.
 */
#include "identity/services.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/files.h"
#include "base/json_writer.h"
#include "identity/provisioning.h"
#include "web/authsqlite/statements.h"

namespace skelmir::identity {

// The tests compare these two with SameAs, so the methods below return them without a prefix.
// Wrapping one on its way out would change the error being compared.
const base::Error ErrResourceScopeNotFound = base::Error::New("identity: resource scope not found");
const base::Error ErrAlreadyBootstrapped =
    base::Error::New("identity: platform is already bootstrapped");

namespace {

using authsqlite::Int;
using authsqlite::Str;
using base::Fail;

// One budget shared by both seeding steps in Open: if the platform policy takes 12 seconds, the
// access policy has 3 left.
constexpr base::Duration kSeedTimeout = 15 * base::kSecond;

}  // namespace

access::Policy AccessPolicy() {
  access::Policy policy;
  const std::vector<std::pair<std::string, std::string>> permissions = {
      {"telemetry.query", "Query telemetry in an explicitly authorized resource scope."},
      {"telemetry.sensitive", "Read fields classified as sensitive."},
      {"sources.manage", "Enroll, rotate, and revoke ingestion sources."},
      {"schema.manage", "Review field descriptors and projection changes."},
      {"dashboards.read", "Read saved queries and dashboards."},
      {"dashboards.manage", "Create and change saved queries and dashboards."},
      {"incidents.read", "Read incidents for an authorized scope."},
      {"incidents.manage", "Acknowledge, silence, and resolve incidents."},
      {"organization.audit.read", "Read organization-visible security and access audit events."},
      {"organization.manage", "Manage organization membership invitations and teams."},
  };
  std::vector<std::string> all;
  // The owner's grants are collected from this table, so a permission added to it reaches
  // organization.owner by itself. The two smaller roles list their grants by hand and stay as they
  // are until edited.
  for (const auto& [name, description] : permissions) {
    policy.permissions[name] = description;
    all.push_back(name);
  }
  policy.roles[kOwnerRole] = "Manage an organization and its Skelmir resources.";
  policy.roles["organization.viewer"] = "Read ordinary telemetry, dashboards, and incidents.";
  policy.roles["incident.responder"] =
      "Read telemetry and respond to incidents without managing sources or access.";
  policy.grants[kOwnerRole] = all;
  // Neither smaller role holds telemetry.sensitive. The responder list repeats the viewer's three
  // grants and adds incidents.manage; nothing links the two, so a change to one must be copied to
  // the other if both should have it.
  policy.grants["organization.viewer"] = {"telemetry.query", "dashboards.read", "incidents.read"};
  policy.grants["incident.responder"] = {"telemetry.query", "dashboards.read", "incidents.read",
                                         "incidents.manage"};
  return policy;
}

// Kept apart from AccessPolicy: this seed goes through the store, the other through the access
// service. Its single permission is not among the organization permissions, so the operator role
// by itself opens no organization's data.
auth::PolicySeed PlatformPolicy() {
  auth::PolicySeed seed;
  seed.roles[kPlatformOperatorRole] =
      "Operate the Skelmir service without implicit access to organization telemetry.";
  seed.permissions["platform.operate"] = "Operate platform-level service and migration controls.";
  seed.role_permissions[kPlatformOperatorRole] = {"platform.operate"};
  return seed;
}

std::string EvidencePruneReport::ToJson() const {
  std::string out;
  base::JsonWriter w(out);
  // Keys come out in the order of these calls, and a zero count is passed like any other, so the
  // object has the same five keys for an empty pass.
  w.BeginObject();
  w.IntMember("authentication_events", authentication_events);
  w.IntMember("organization_events", organization_events);
  w.IntMember("expired_sessions", expired_sessions);
  w.IntMember("expired_invitations", expired_invitations);
  w.IntMember("expired_break_glass", expired_break_glass);
  w.EndObject();
  return out;
}

base::Result<std::unique_ptr<Services>> Services::Open(std::string_view data_dir) {
  return Open(data_dir, Options{});
}

base::Result<std::unique_ptr<Services>> Services::Open(std::string_view data_dir,
                                                       const Options& options) {
  // The spelling is checked before the file system is asked. With a trailing slash, lstat would
  // follow a symbolic link to its target and the link test below would see an ordinary directory.
  if (!base::IsCleanAbsolute(data_dir)) {
    return Fail("identity: data directory must be absolute and clean");
  }
  auto st = base::Lstat(data_dir);
  if (!st) return Fail(base::Wrap("identity: inspect data directory", st.error()));
  // Lstat reports a link as a link, so S_ISDIR rejects one even when it points at a directory. The
  // mask 077 covers group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and is
  // refused.
  if (!S_ISDIR(st->st_mode) || (st->st_mode & 077) != 0) {
    return Fail("identity: data directory must be a private non-symlink directory");
  }

  // From here an early return destroys `s`, and its destructor calls Close(), which therefore has
  // to cope with members that are still null.
  std::unique_ptr<Services> s(new Services());
  s->data_dir_ = std::string(data_dir);
  s->random_ = options.random != nullptr ? options.random : &base::SystemRandom::Instance();
  s->clock_ = options.clock != nullptr ? options.clock : &base::RealClock();
  const std::string db_path = base::JoinPath(data_dir, "control.sqlite");

  // The store comes first because opening it creates and migrates the file; the control pool
  // further down opens the same path and expects the tables to be there.
  auto store = authsqlite::Store::Open(db_path);
  if (!store) return Fail(store.error());
  s->store_ = std::move(*store);
  // The services get a plain pointer to the store. `store_` is declared before them in the class,
  // so it is destroyed after them; keep that order when adding members.
  s->auth_ = std::make_unique<auth::Service>(s->store_.get(), s->random_, s->clock_);
  s->organizations_ =
      std::make_unique<organizations::Service>(s->store_.get(), s->random_, s->clock_);
  auto access = access::Service::New(s->store_.get(), AccessPolicy(), s->random_, s->clock_);
  // On the failures below the error being returned is the one to report;
  // closing only releases what was opened so far.
  if (!access) {
    (void)s->Close();
    return Fail(access.error());
  }
  s->access_.emplace(std::move(*access));
  // With a capacity of one, a method that holds this connection must not call another that
  // acquires it, or it would wait for itself.
  auto control = base::SqlitePool::Open(db_path, 1);
  if (!control) {
    (void)s->Close();
    return Fail(control.error());
  }
  s->control_ = std::move(*control);

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kSeedTimeout);
  // The access policy is seeded only if this step succeeded; `seeded` then carries whichever step
  // failed, already prefixed.
  base::Status seeded = s->store_->SeedPolicy(ctx, PlatformPolicy());
  if (!seeded) {
    seeded = Fail(base::Wrap("identity: seed platform policy", seeded.error()));
  } else if (auto ok = s->access_->Seed(ctx); !ok) {
    seeded = Fail(base::Wrap("identity: seed organization access policy", ok.error()));
  }
  // Called before the result is looked at, so the timeout is released on success and on failure
  // alike.
  cancel();
  if (!seeded) {
    (void)s->Close();
    return Fail(seeded.error());
  }
  return s;
}

// A destructor has nobody to report to; Close() is for callers who care.
Services::~Services() { (void)Close(); }

base::Status Services::Close() {
  std::vector<base::Error> errors;
  // Dropping the pool first makes later queries here fail with an error instead of reaching a
  // closed database. `store_` is closed but not reset, so the destructor closes it once more after
  // an explicit Close().
  control_.reset();
  if (store_ != nullptr) {
    if (auto ok = store_->Close(); !ok) errors.push_back(ok.error());
  }
  if (errors.empty()) return base::Ok();
  return Fail(base::Error::Join(std::move(errors)));
}

base::Status Services::ValidateResourceScope(const base::Context& ctx, const access::Scope& scope) {
  // Form errors are returned as they are, and before the closed check, so callers can tell a
  // malformed scope from one that is well formed but does not exist.
  if (auto ok = scope.Validate(); !ok) return ok;
  if (control_ == nullptr) return Fail("identity: validate resource scope: services are closed");
  auto db = control_->Acquire(ctx);
  if (!db) return Fail(base::Wrap("identity: validate resource scope", db.error()));
  base::Result<int64_t> count = 0;
  // The deepest filled level picks the query, and its row must carry all the parent IDs given. If
  // svc-00001 lives in env-00001, asking for it under env-00002 matches no row even though both
  // exist.
  if (!scope.service_id.empty()) {
    count = authsqlite::QueryInt(ctx, **db,
                                 "SELECT COUNT(*) FROM hkt_application_services WHERE id=? AND "
                                 "environment_id=? AND project_id=? AND organization_id=?",
                                 {Str(scope.service_id), Str(scope.environment_id),
                                  Str(scope.project_id), Str(scope.organization_id)});
  } else if (!scope.environment_id.empty()) {
    count = authsqlite::QueryInt(
        ctx, **db,
        "SELECT COUNT(*) FROM hkt_environments WHERE id=? AND "
        "project_id=? AND organization_id=?",
        {Str(scope.environment_id), Str(scope.project_id), Str(scope.organization_id)});
  } else if (!scope.project_id.empty()) {
    count = authsqlite::QueryInt(
        ctx, **db, "SELECT COUNT(*) FROM hkt_projects WHERE id=? AND organization_id=?",
        {Str(scope.project_id), Str(scope.organization_id)});
  } else {
    count = authsqlite::QueryInt(ctx, **db, "SELECT COUNT(*) FROM hkt_organizations WHERE id=?",
                                 {Str(scope.organization_id)});
  }
  if (!count) return Fail(base::Wrap("identity: validate resource scope", count.error()));
  // The count is 0 or 1 for a unique ID, so 0 means either an unknown ID or a wrong parent; the
  // caller is not told which.
  if (*count != 1) return Fail(ErrResourceScopeNotFound);
  return base::Ok();
}

base::Result<std::vector<organizations::Organization>> Services::OrganizationsForUser(
    const base::Context& ctx, std::string_view user_id) {
  auto memberships = organizations_->Memberships(ctx, user_id);
  if (!memberships) {
    return Fail(base::Wrap("identity: list organization memberships", memberships.error()));
  }
  std::vector<organizations::Organization> out;
  bool any_active = false;
  // Users without an active membership get an empty list here, before the control connection is
  // taken, so for them the call also works without it.
  for (const auto& m : *memberships) any_active |= m.status == organizations::kMembershipActive;
  if (!any_active) return out;
  if (control_ == nullptr) return Fail("identity: read organization: services are closed");
  auto db = control_->Acquire(ctx);
  if (!db) return Fail(base::Wrap("identity: read organization", db.error()));
  // One statement serves all memberships. It is declared after the lease `db` and so is destroyed
  // before the connection goes back to the pool.
  auto st =
      (*db)->Prepare("SELECT id,slug,name,personal,created_at FROM hkt_organizations WHERE id=?");
  if (!st) return Fail(base::Wrap("identity: read organization", st.error()));
  for (const auto& m : *memberships) {
    if (m.status != organizations::kMembershipActive) continue;
    // The previous round left the statement on its row; SQLite refuses a new binding until it is
    // reset.
    st->Reset();
    if (auto ok = st->BindText(1, m.organization_id); !ok) {
      return Fail(base::Wrap("identity: read organization", ok.error()));
    }
    auto row = st->Step(ctx);
    if (!row) return Fail(base::Wrap("identity: read organization", row.error()));
    // An active membership whose organization row is gone fails the whole call; the list is not
    // returned with a gap.
    if (!*row) return Fail(ErrResourceScopeNotFound);
    out.push_back({st->ColumnText(0), st->ColumnText(1), st->ColumnText(2), st->ColumnInt64(3) == 1,
                   base::Time::Unix(st->ColumnInt64(4), 0)});
  }
  // Names compare by bytes, so "Zeta" comes before "beta". The ID breaks ties and keeps the order
  // the same between calls.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.id < b.id;
  });
  return out;
}

base::Result<ProvisionedUser> Services::ProvisionUser(
    const base::Context& ctx, std::string_view username, std::string_view email,
    std::string_view display_name, std::string_view password, bool password_change_required) {
  // The null pointer is allowed because Provision writes through `bootstrap_step` only when
  // `first_operator` is true.
  return Provision(ctx, username, email, display_name, password, password_change_required, false,
                   nullptr);
}

base::Result<ProvisionedUser> Services::Provision(const base::Context& ctx,
                                                  std::string_view username, std::string_view email,
                                                  std::string_view display_name,
                                                  std::string_view password,
                                                  bool password_change_required,
                                                  bool first_operator, bool* bootstrap_step) {
  // The services validate their input and build the records (IDs, times,
  // the password hash) into capturing repositories; the records are then
  // written together in one transaction.
  UserCapture users;
  auto user =
      auth::Service(&users, random_, clock_)
          .CreateUser(ctx, username, email, display_name, password, password_change_required);
  if (!user) return Fail(base::Wrap("identity: create user", user.error()));

  OrganizationCapture orgs;
  auto org = organizations::Service(&orgs, random_, clock_)
                 .CreatePersonalOrganization(ctx, user->id, user->display_name);
  if (!org) return Fail(base::Wrap("identity: create personal organization", org.error()));

  BindingCapture bindings;
  // A temporary access service with the live policy, so the owner role is judged by the same rules
  // as any other grant while the binding lands in the capture.
  auto granter = access::Service::New(&bindings, access_->policy(), random_, clock_);
  if (!granter) {
    return Fail(base::Wrap("identity: grant personal organization ownership", granter.error()));
  }
  // Only the organization level of the scope is filled, which puts the binding on the organization
  // itself and not on a project below it.
  access::Grant grant{access::kSubjectUser, user->id, kOwnerRole, {org->id, "", "", ""}, user->id};
  auto binding = granter->Grant(ctx, grant);
  if (!binding) {
    return Fail(base::Wrap("identity: grant personal organization ownership", binding.error()));
  }

  const base::Time role_at = clock_->Now().UTC();
  // A failed status from the callback rolls back everything written so far. The password has been
  // hashed by now, so that slow work does not hold the transaction open.
  auto written = store_->InTransaction(ctx, [&](base::SqliteDb& db) -> base::Status {
    if (first_operator) {
      auto users_count = authsqlite::QueryInt(ctx, db, "SELECT COUNT(*) FROM hkt_users", {});
      if (!users_count) {
        *bootstrap_step = true;
        return Fail(base::Wrap("identity: inspect bootstrap state", users_count.error()));
      }
      // Setting the flag marks an error that Bootstrap must pass on untouched. The user,
      // organization and binding inserts leave it false, and Bootstrap prefixes their errors.
      if (*users_count != 0) {
        *bootstrap_step = true;
        return Fail(ErrAlreadyBootstrapped);
      }
    }
    if (auto ok = authsqlite::InsertUser(ctx, db, *users.user, users.password_hash); !ok) {
      return Fail(base::Wrap("identity: create user", ok.error()));
    }
    if (auto ok = authsqlite::InsertOrganization(ctx, db, *orgs.organization, *orgs.owner); !ok) {
      return Fail(base::Wrap("identity: create personal organization", ok.error()));
    }
    if (auto ok = authsqlite::InsertBinding(ctx, db, *bindings.binding); !ok) {
      return Fail(base::Wrap("identity: grant personal organization ownership", ok.error()));
    }
    if (first_operator) {
      auto ok = authsqlite::InsertUserRole(ctx, db, user->id, kPlatformOperatorRole, role_at);
      if (!ok) {
        *bootstrap_step = true;
        return Fail(base::Wrap("identity: grant platform operator", ok.error()));
      }
    }
    return base::Ok();
  });
  // No further prefix: the callback has already named the step that failed.
  if (!written) return Fail(written.error());
  return ProvisionedUser{std::move(*user), std::move(*org), std::move(*binding)};
}

base::Result<ProvisionedUser> Services::Bootstrap(const base::Context& ctx,
                                                  std::string_view username, std::string_view email,
                                                  std::string_view display_name,
                                                  std::string_view password,
                                                  bool password_change_required) {
  const std::string lock_path = base::JoinPath(data_dir_, ".bootstrap.lock");
  // A symbolic link at this path makes the open fail, so the lock cannot land on some other file.
  // The file stays after the bootstrap and is reused by the next attempt.
  auto fd = base::OpenNoFollow(lock_path, O_RDWR | O_CREAT);
  if (!fd) return Fail(base::Wrap("identity: open bootstrap lock", fd.error()));
  auto lock = base::FileLock::TryLockFd(std::move(*fd), base::LockMode::kExclusive, lock_path);
  if (!lock) {
    if (lock.error().Is(base::ErrWouldBlock)) {
      return Fail("identity: another bootstrap operation is active");
    }
    return Fail(base::Wrap("identity: open bootstrap lock", lock.error()));
  }
  // The check reads the descriptor that holds the lock, not the path, so it describes the very
  // file that was locked. It comes after locking, so a busy lock is reported ahead of a wrong
  // mode.
  auto st = base::Fstat(lock->fd(), lock_path);
  if (!st || !S_ISREG(st->st_mode) || (st->st_mode & 0777) != 0600) {
    return Fail("identity: bootstrap lock must be a private regular file");
  }

  // A cheap first look before any password work; the count is taken again
  // inside the writing transaction, so a user created meanwhile by another
  // path still stops the bootstrap.
  {
    // The inner block gives the single control connection back before Provision starts, leaving it
    // free for other queries during the password work.
    if (control_ == nullptr) return Fail("identity: inspect bootstrap state: services are closed");
    auto db = control_->Acquire(ctx);
    if (!db) return Fail(base::Wrap("identity: inspect bootstrap state", db.error()));
    auto users = authsqlite::QueryInt(ctx, **db, "SELECT COUNT(*) FROM hkt_users", {});
    if (!users) return Fail(base::Wrap("identity: inspect bootstrap state", users.error()));
    if (*users != 0) return Fail(ErrAlreadyBootstrapped);
  }
  bool bootstrap_step = false;
  auto provisioned = Provision(ctx, username, email, display_name, password,
                               password_change_required, true, &bootstrap_step);
  if (!provisioned) {
    // With the flag set, ErrAlreadyBootstrapped comes back bare from the second count just as it
    // does from the first. Other failures gain "identity: create first operator: " in front of
    // their own prefix.
    if (bootstrap_step) return Fail(provisioned.error());
    return Fail(base::Wrap("identity: create first operator", provisioned.error()));
  }
  return provisioned;  // the lock is released when `lock` goes
}

// Database causes are deliberately flattened into one message here, unlike in the methods above,
// so a caller learns only that the cancelling failed.
base::Status Services::CancelUnusedInvitation(const base::Context& ctx,
                                              const base::Sha256Digest& digest) {
  if (control_ == nullptr) return Fail("identity: cancel invitation");
  auto db = control_->Acquire(ctx);
  if (!db) return Fail("identity: cancel invitation");
  // The digest is matched, not the token. Expiry plays no part: an invitation past its time but
  // still unused is deleted as well.
  auto changed = authsqlite::Run(
      ctx, **db, "DELETE FROM hkt_organization_invitations WHERE token_hash=? AND used_at IS NULL",
      {authsqlite::Digest(digest)});
  if (!changed) return Fail("identity: cancel invitation");
  // Zero rows covers three cases with one answer: an unknown digest, an invitation already
  // accepted, and one cancelled before.
  if (*changed != 1) return Fail("identity: unused invitation was not found");
  return base::Ok();
}

}  // namespace skelmir::identity
