#include "web/authsqlite/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "base/files.h"
#include "web/authsqlite/errors.h"
#include "web/authsqlite/schema.h"

namespace skelmir::authsqlite {

using base::Fail;

namespace {

constexpr base::Duration kOpenDeadline = 15 * base::kSecond;

base::Result<std::string> AbsolutePath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return base::Clean(path);
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return Fail(base::ErrnoError("getwd", "", errno));
  return base::JoinPath(cwd, path);
}

// Makes sure a private regular file is at `path`: creates it new with mode
// 0600, or sets an existing regular file to 0600. Never follows a link.
base::Status PreparePrivateFile(const std::string& path) {
  auto st = base::Lstat(path);
  if (!st) {
    if (!st.error().Is(base::ErrNotExist)) return Fail(st.error());
    auto fd = base::OpenNoFollow(path, O_RDWR | O_CREAT | O_EXCL);
    if (!fd) return Fail(base::Wrap("authsqlite: create private database", fd.error()));
    if (auto ok = fd->Close(path); !ok) {
      return Fail(base::Wrap("authsqlite: create private database", ok.error()));
    }
    return base::Ok();
  }
  if (!S_ISREG(st->st_mode)) return Fail(ErrNotRegularFile);
  // Change the mode through a descriptor of the very file inspected, so a
  // link swapped in meanwhile is refused rather than followed. O_PATH opens
  // it whatever its mode (an owner who cannot read or write the file must
  // still be able to repair it); with O_NOFOLLOW a link is opened as itself
  // and fails the regular-file check.
  auto fd = base::OpenNoFollow(path, O_PATH);
  if (!fd) return Fail(base::Wrap("authsqlite: secure database mode", fd.error()));
  auto fst = base::Fstat(fd->get(), path);
  if (!fst) return Fail(base::Wrap("authsqlite: secure database mode", fst.error()));
  if (!S_ISREG(fst->st_mode)) return Fail(ErrNotRegularFile);
  if ((fst->st_mode & 07777) == 0600) return base::Ok();
  // fchmod refuses an O_PATH descriptor; its /proc entry names the same
  // file and cannot be redirected.
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd->get());
  if (::chmod(by_descriptor.c_str(), 0600) != 0) {
    return Fail(
        base::Wrap("authsqlite: secure database mode", base::ErrnoError("chmod", path, errno)));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<Store>> Store::Open(std::string_view path) {
  auto absolute = AbsolutePath(path);
  if (!absolute) return Fail(absolute.error());
  if (auto ok = PreparePrivateFile(*absolute); !ok) return Fail(ok.error());

  auto pool = base::SqlitePool::Open(*absolute, kPoolSize);
  if (!pool) return Fail(base::Wrap("authsqlite: open", pool.error()));
  std::unique_ptr<Store> store(new Store(*absolute, std::move(*pool)));

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kOpenDeadline);
  base::Status ready = store->Ping(ctx);
  if (ready) ready = store->Migrate(ctx);
  cancel();
  if (!ready) {
    // The failure to open is the one to report; closing only tidies up.
    (void)store->Close();
    return Fail(base::Wrap("authsqlite: open", ready.error()));
  }
  return store;
}

// A destructor has nobody to report to; Close() is for callers who care.
Store::~Store() { (void)Close(); }

base::Status Store::Close() {
  pool_.reset();
  return base::Ok();
}

base::Result<base::SqlitePool::Lease> Store::Connection(const base::Context& ctx) {
  if (pool_ == nullptr) return Fail("authsqlite: store is closed");
  return pool_->Acquire(ctx);
}

base::Status Store::InTransaction(const base::Context& ctx,
                                  const std::function<base::Status(base::SqliteDb&)>& body) {
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  auto tx = (*db)->BeginImmediate(ctx);
  if (!tx) return Fail(tx.error());
  if (auto ok = body(**db); !ok) return ok;  // the transaction rolls back
  return tx->Commit();
}

base::Status Store::Ping(const base::Context& ctx) {
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  auto st_cached = (*db)->PrepareCached("SELECT 1");
  if (!st_cached) return Fail(st_cached.error());
  base::Statement& st = **st_cached;
  auto row = st.Step(ctx);
  if (!row) return Fail(row.error());
  return base::Ok();
}

base::Status Store::Migrate(const base::Context& ctx) {
  auto db = Connection(ctx);
  if (!db) return Fail(db.error());
  return MigrateSchema(ctx, **db);
}

}  // namespace skelmir::authsqlite
