// Observed projection policy: log streams kept out of the projection
// databases and served from their raw segments.
#include <algorithm>

#include "base/log.h"
#include "model/identifier.h"
#include "storage/store.h"

namespace skelmir::storage {

using base::Fail;
using base::Ok;

// Replaces the whole policy in one transaction, so an empty list removes it and a failure keeps
// the previous one. The list is taken by value because it is sorted here. Segments already
// projected keep their mode; only those with no projected_at change.
base::Status Store::ConfigureObservedStreams(const base::Context& ctx,
                                             std::vector<ObservedStream> streams) {
  // Sorting brings entries of the same source and stream together, so the loop below finds
  // duplicates by comparing neighbours.
  std::sort(streams.begin(), streams.end(), [](const ObservedStream& a, const ObservedStream& b) {
    if (a.source_id != b.source_id) return a.source_id < b.source_id;
    return a.stream_id < b.stream_id;
  });
  for (size_t i = 0; i < streams.size(); ++i) {
    const ObservedStream& s = streams[i];
    if (!model::ValidID(s.source_id) || !model::ValidID(s.stream_id) ||
        s.signal != model::kSignalLogs) {
      return Fail("observed stream policy is invalid");
    }
    // The signal is not compared, since every entry that gets this far is for logs.
    if (i > 0 && streams[i - 1].source_id == s.source_id &&
        streams[i - 1].stream_id == s.stream_id) {
      return Fail("observed stream policy is duplicated");
    }
  }
  {
    // Taken before the transaction and so released after it: on an early return the open
    // transaction is destroyed first, while the lock is still held.
    auto lock = LockControl();
    if (!lock) return Fail(lock.error());
    auto tx = control_.BeginImmediate(ctx);
    if (!tx) return Fail("begin observed stream policy update");
    auto exec = [&](const char* sql) -> base::Status {
      auto st = control_.Prepare(sql);
      if (!st) return Fail(st.error());
      return st->Run(ctx);
    };
    // Puts every waiting segment back to eager first, so a stream dropped from the list is
    // projected again. Streams still listed are switched back to observed further down, before the
    // commit makes any of this visible.
    if (!exec("UPDATE segments SET projection_mode='eager' WHERE projection_mode='observed' AND "
              "projected_at IS NULL")) {
      return Fail("restore eager projection policy");
    }
    if (!exec("DELETE FROM projection_stream_policies")) {
      return Fail("replace observed stream policy");
    }
    for (const ObservedStream& s : streams) {
      {
        // Only the existence of an active source matters; the selected column is not read.
        auto st = control_.Prepare("SELECT organization_id FROM sources WHERE id=? AND active=1");
        if (!st || !st->BindText(1, s.source_id)) return Fail("validate observed stream source");
        auto row = st->Step(ctx);
        if (!row) return Fail("validate observed stream source");
        if (!*row) {
          // A source revoked (or removed) since the configuration was
          // written must not keep the server from starting: its stream is
          // left out, so its segments are projected eagerly again.
          base::Log("skelmir observed stream source unavailable");
          continue;
        }
      }
      // Both statements take source, stream and signal in the same order, so one loop binds them.
      // The first covers the stream's policy, the second its segments that are already waiting.
      for (const auto& [sql, failure] :
           {std::pair{"INSERT INTO projection_stream_policies(source_id,stream_id,signal,mode) "
                      "VALUES(?,?,?,'observed')",
                      "store observed stream policy"},
            std::pair{"UPDATE segments SET projection_mode='observed' WHERE source_id=? AND "
                      "stream_id=? AND signal=? AND projected_at IS NULL",
                      "apply observed stream policy"}}) {
        auto st = control_.Prepare(sql);
        if (!st || !st->BindText(1, s.source_id) || !st->BindText(2, s.stream_id) ||
            !st->BindText(3, s.signal) || !st->Run(ctx)) {
          return Fail(failure);
        }
      }
    }
    if (!tx->Commit()) return Fail("commit observed stream policy");
  }
  // Called after the commit and with the control lock released, so the projector can see the
  // segments that went back to eager.
  NotifyProjector();
  return Ok();
}

// Without a policy the mode is eager, with one for the same signal it is observed. A policy for
// another signal is an error: a stream listed for logs and asked about as traces fails instead of
// falling back to eager.
base::Result<std::string> Store::StreamProjectionMode(const base::Context& ctx,
                                                      std::string_view source_id,
                                                      std::string_view stream_id,
                                                      std::string_view signal) {
  auto lock = LockControl();
  if (!lock) return Fail("read stream projection policy");
  auto st = control_.Prepare(
      "SELECT signal FROM projection_stream_policies WHERE source_id=? AND stream_id=?");
  if (!st || !st->BindText(1, source_id) || !st->BindText(2, stream_id)) {
    return Fail("read stream projection policy");
  }
  auto row = st->Step(ctx);
  if (!row) return Fail("read stream projection policy");
  if (!*row) return std::string(kProjectionEager);
  if (st->ColumnText(0) == signal) return std::string(kProjectionObserved);
  return Fail("stream signal changed from its observed projection policy");
}

// Tells whether at least one observed stream of the signal lies within the scope. An empty
// project, environment or service places no limit on the search.
base::Result<bool> Store::UsesObservedProjection(const base::Context& ctx,
                                                 const query::Scope& scope,
                                                 std::string_view signal) {
  if (!model::ValidID(scope.organization_id) || !model::ValidSignal(signal)) {
    return Fail("observed projection scope is invalid");
  }
  std::string sql =
      "SELECT EXISTS(SELECT 1 FROM projection_stream_policies policy JOIN sources source ON "
      "source.id=policy.source_id WHERE source.organization_id=? AND policy.signal=?";
  // Holds views into scope and signal, which outlive the call. The order must match the question
  // marks: organization and signal first, then one value for each condition appended below.
  std::vector<std::string_view> args = {scope.organization_id, signal};
  for (const auto& [column, value] : {std::pair{"source.project_id", &scope.project_id},
                                      std::pair{"source.environment_id", &scope.environment_id},
                                      std::pair{"source.service_id", &scope.service_id}}) {
    if (value->empty()) continue;
    // Only the fixed column names enter the SQL text, while values are bound. That leaves at most
    // eight different texts for the statement cache.
    sql += std::string(" AND ") + column + "=?";
    args.push_back(*value);
  }
  sql += ")";
  auto lock = LockControl();
  if (!lock) return Fail("read observed projection policy");
  auto cached = control_.PrepareCached(sql);
  if (!cached) return Fail("read observed projection policy");
  base::Statement& st = **cached;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!st.BindText(static_cast<int>(i + 1), args[i])) {
      return Fail("read observed projection policy");
    }
  }
  // SELECT EXISTS gives one row holding 0 or 1 even when nothing matches, so a missing row is
  // treated as a failure and not as "no".
  auto row = st.Step(ctx);
  if (!row || !*row) return Fail("read observed projection policy");
  return st.ColumnInt64(0) == 1;
}

}  // namespace skelmir::storage
