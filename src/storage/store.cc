/*
 * Opens the data directory and holds the parts of Store that its other methods share. Open checks
 * the directory and the database files, migrates the control database, then fills in missing
 * segment metadata before it hands out the store. Methods that use the control connection take
 * LockControl first, which also refuses work after Close. Separate mutexes guard the named locks
 * and the projector's wake flag, so neither waits for database work.
 */
#include "storage/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "base/durable_mkdir.h"
#include "base/files.h"
#include "model/identifier.h"
#include "storage/control_schema.h"

namespace skelmir::storage {

using base::Fail;
using base::Ok;

// Uses Lstat so that a symlink is judged itself, not its target. Missing files are accepted,
// because a new database has none of the three and the side files come and go.
base::Status ValidateSQLiteFileSet(std::string_view path) {
  const std::string base_path(path);
  for (const std::string& file : {base_path, base_path + "-wal", base_path + "-shm"}) {
    auto st = base::Lstat(file);
    if (!st) {
      if (base::Is(st.error(), base::ErrNotExist)) continue;
      return Fail("SQLite file must be a regular non-symlink file");
    }
    if (!S_ISREG(st->st_mode)) return Fail("SQLite file must be a regular non-symlink file");
    // A second hard link would let the same data be reached under another name, outside the
    // checked directory.
    if (st->st_nlink != 1) return Fail("SQLite file must not have additional hard links");
  }
  return Ok();
}

Store::Store(std::string root, base::SqliteDb control, segment::Store segments)
    : root_(std::move(root)),
      control_(std::move(control)),
      segments_(std::move(segments)),
      random_(&base::SystemRandom::Instance()) {}

// A store closed explicitly (as it must be, to learn of a failure) closes
// nothing here; otherwise there is nobody left to report a failure to, and
// everything committed is on disk whatever the close returns.
Store::~Store() { (void)Close(); }

// The order matters: the path checks come before SQLite opens or creates anything, and migration
// comes before the backfill queries the tables.
base::Result<std::unique_ptr<Store>> Store::Open(std::string root) {
  if (!base::IsCleanAbsolute(root)) return Fail("data root must be an absolute clean path");
  if (auto s = base::MkdirAllSyncParents(root, 0700); !s)
    return Fail(base::Wrap("create data root", s.error()));
  auto root_stat = base::Lstat(root);
  if (!root_stat) return Fail(base::Wrap("inspect data root", root_stat.error()));
  if (!S_ISDIR(root_stat->st_mode)) return Fail("data root must be a non-symlink directory");
  // Any group or other bit is refused: 0700 & 077 is 0, while 0750 & 077 leaves 050. An existing
  // directory is not changed to fit.
  if ((root_stat->st_mode & 077) != 0) {
    return Fail("data root must not grant group or other permissions");
  }
  const std::string control_path = base::JoinPath(root, "control.sqlite");
  if (auto s = ValidateSQLiteFileSet(control_path); !s) {
    return Fail(base::Wrap("inspect control database", s.error()));
  }
  auto control = base::SqliteDb::Open(control_path);
  if (!control) return Fail(base::Wrap("open control database", control.error()));
  if (auto s = MigrateControl(*control); !s) return Fail(s.error());
  if (auto s = base::SetFileModeNoFollow(control_path, 0600); !s) {
    return Fail(base::Wrap("set control database mode", s.error()));
  }
  auto segments = segment::Store::New(root);
  if (!segments) return Fail(segments.error());
  std::unique_ptr<Store> store(
      new Store(std::move(root), std::move(*control), std::move(*segments)));
  if (auto s = store->BackfillSegmentRetentionMetadata(base::Context::Background()); !s) {
    return Fail(s.error());
  }
  return store;
}

// Projections are closed before the control mutex is taken. closed_ is set before the connection
// closes, so a failure is reported once and later calls return Ok.
base::Status Store::Close() {
  CloseProjections();
  std::lock_guard<std::mutex> lock(control_mu_);
  if (closed_) return Ok();
  closed_ = true;
  return control_.Close();
}

// Tests closed_ under the mutex, so a caller that gets the lock can rely on an open connection
// while holding it. The mutex is not recursive: a method holding it must not call another one that
// takes it.
base::Result<std::unique_lock<std::mutex>> Store::LockControl() {
  std::unique_lock<std::mutex> lock(control_mu_);
  if (closed_) return Fail("storage engine is closed");
  return lock;
}

// Returns the mutex unlocked; locks_mu_ covers just the lookup. Each mutex has its own heap
// allocation, so the reference stays valid when the map grows.
std::mutex& Store::NamedLock(const std::string& name) {
  std::lock_guard<std::mutex> lock(locks_mu_);
  auto& slot = locks_[name];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::mutex& Store::SourceLock(std::string_view source_id) {
  // The prefix keeps source locks apart from other names: "web-01" becomes "source:web-01".
  return NamedLock("source:" + std::string(source_id));
}

void Store::NotifyProjector() {
  {
    std::lock_guard<std::mutex> lock(wake_mu_);
    // Set under the mutex, so a waiter cannot miss it between testing the flag and going to sleep.
    // It also stays set if nobody is waiting yet, and several notifications merge into one wake.
    wake_pending_ = true;
  }
  wake_cv_.notify_one();
}

// True means a notification was pending; a timeout or a finished context without one gives false.
bool Store::WaitProjectorWake(const base::Context& ctx, base::Duration timeout) {
  // Registered before the mutex is taken: the callback takes it too, and it
  // runs at once when the context is already done.
  auto registration = ctx.OnDone([this] {
    std::lock_guard<std::mutex> inner(wake_mu_);
    wake_cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(wake_mu_);
  const auto deadline = std::chrono::steady_clock::now() + base::ToChrono(timeout);
  wake_cv_.wait_until(lock, deadline, [&] { return wake_pending_ || ctx.Done(); });
  // Read and cleared under one lock, so a notification arriving later is kept for the next wait.
  bool woken = wake_pending_;
  wake_pending_ = false;
  return woken;
}

// For "org-1" this is organizations/org-1/projection.sqlite under the root. The ID is joined as
// given, so callers must validate it first.
std::string Store::OrganizationProjectionPath(std::string_view organization_id) const {
  return base::JoinPath(base::JoinPath(base::JoinPath(root_, "organizations"), organization_id),
                        "projection.sqlite");
}

base::Result<int64_t> Store::RemoveStaleSegmentTemporaries() const {
  return segments_.RemoveTemporaries();
}

// Adds the sizes of the projection database and its write-ahead log; the "-shm" file is not
// counted. An organization without files gives 0.
base::Result<int64_t> Store::EstimateOrganizationBytes(std::string_view organization_id) const {
  if (!model::ValidID(organization_id)) return Fail("invalid organization identifier");
  const std::string path = OrganizationProjectionPath(organization_id);
  int64_t total = 0;
  for (const std::string& file : {path, path + "-wal"}) {
    auto st = base::Lstat(file);
    if (!st) {
      if (base::Is(st.error(), base::ErrNotExist)) continue;
      return Fail(base::Wrap("inspect organization projection", st.error()));
    }
    if (!S_ISREG(st->st_mode)) return Fail("organization projection is not a regular file");
    int64_t sum = 0;
    if (__builtin_add_overflow(total, static_cast<int64_t>(st->st_size), &sum)) {
      return Fail("organization projection size overflow");
    }
    total = sum;
  }
  return total;
}

// Fills in the signal and observation range of segment rows where one of them is empty, by reading
// the segment files. The control lock is held throughout. Rows are collected first, so the listing
// statement is finished before the updates start.
base::Status Store::BackfillSegmentRetentionMetadata(const base::Context& ctx) {
  struct Legacy {
    std::string digest;
    std::string path;
  };
  auto lock = LockControl();
  if (!lock) return Fail(lock.error());
  std::vector<Legacy> rows;
  {
    auto st = control_.Prepare(
        "SELECT digest,path FROM segments WHERE signal='' OR first_observed_at='' OR "
        "last_observed_at='' ORDER BY committed_at,digest");
    if (!st) return Fail("list legacy segment metadata");
    while (true) {
      auto row = st->Step(ctx);
      if (!row) return Fail("read legacy segment metadata");
      if (!*row) break;
      rows.push_back(Legacy{st->ColumnText(0), st->ColumnText(1)});
    }
  }
  for (const Legacy& legacy : rows) {
    auto batch = segments_.Read(legacy.path, legacy.digest);
    if (!batch) return Fail(base::Wrap("backfill segment metadata", batch.error()));
    // Without records there is no first or last observation to store.
    if (batch->records.empty()) return Fail("backfill segment metadata: segment has no records");
    auto [first, last] = batch->ObservationRange();
    // Repeats the filter of the listing, so a row completed in the meantime is not overwritten.
    auto st = control_.Prepare(
        "UPDATE segments SET signal=?,first_observed_at=?,last_observed_at=? WHERE digest=? AND "
        "(signal='' OR first_observed_at='' OR last_observed_at='')");
    if (!st) return Fail("backfill segment metadata");
    if (!st->BindText(1, batch->signal) || !st->BindText(2, first.FormatStorage()) ||
        !st->BindText(3, last.FormatStorage()) || !st->BindText(4, legacy.digest)) {
      return Fail("backfill segment metadata");
    }
    if (!st->Run(ctx)) return Fail("backfill segment metadata");
    if (control_.Changes() == 1) continue;
    // Another process opening the same older file at the same time (a server
    // and an operator command) may have filled the row from the same file
    // since it was listed: that is the outcome wanted, not a change.
    auto filled = control_.Prepare(
        "SELECT EXISTS(SELECT 1 FROM segments WHERE digest=? AND signal<>'' AND "
        "first_observed_at<>'' AND last_observed_at<>'')");
    if (!filled || !filled->BindText(1, legacy.digest)) return Fail("backfill segment metadata");
    auto row = filled->Step(ctx);
    if (!row || !*row) return Fail("backfill segment metadata");
    // The row has vanished or is still incomplete, so the update missed it for some other reason
    // and opening fails.
    if (filled->ColumnInt64(0) != 1) return Fail("segment metadata changed during backfill");
  }
  return Ok();
}

}  // namespace skelmir::storage
