// Raw and cold segments read for queries: the catalogue listing with its
// checks, and reading segments into working records under the budget.

#include "storage/cold_query.h"

#include "base/files.h"
#include "model/identifier.h"
#include "query/errors.h"
#include "query/match.h"
#include "storage/query_memory.h"
#include "storage/rollup_limits.h"
#include "storage/store.h"

namespace skelmir::storage {
namespace {

// Ceiling of the signed 64-bit totals below, tested before each addition because signed overflow
// is undefined.
constexpr int64_t kMaxCount = INT64_MAX;

// The signal becomes a directory name in ColdArchivePath, so only the four known names pass; the
// match is exact and an empty text is refused.
bool ValidSignalName(std::string_view signal) {
  return signal == model::kSignalLogs || signal == model::kSignalTraces ||
         signal == model::kSignalMetrics || signal == model::kSignalDeployments;
}

// The length test comes first because the sizes are unsigned: for a text of 3 and a suffix of 5
// the difference would wrap to a huge start, and substr would throw.
bool HasSuffix(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// Derives the one path a cold segment may have: root_/cold/organization/signal/source/stream/name.
// Only the last element of `path` is used, so its directories have no effect here;
// RawSegmentsForQuery compares the result with the stored path.
base::Result<std::string> Store::ColdArchivePath(std::string_view organization_id,
                                                 std::string_view digest, std::string_view path,
                                                 std::string_view source_id,
                                                 std::string_view stream_id,
                                                 std::string_view signal) const {
  if (!model::ValidID(organization_id) || !model::ValidID(source_id) ||
      !model::ValidID(stream_id)) {
    return base::Fail("cold archive identity is invalid");
  }
  if (!ValidSignalName(signal)) return base::Fail("cold archive signal is invalid");
  const std::string name = base::Base(base::Clean(path));
  // The name has to carry the segment's digest: for digest ab12 it must end in -ab12.zst.
  if (name == "." || name == "/" || !HasSuffix(name, "-" + std::string(digest) + ".zst")) {
    return base::Fail("cold archive segment name is invalid");
  }
  std::string out = base::JoinPath(root_, "cold");
  for (std::string_view part : {organization_id, signal, source_id, stream_id}) {
    out = base::JoinPath(out, part);
  }
  return base::JoinPath(out, name);
}

// Lists the matching segments newest first. A bad row fails the whole listing rather than being
// skipped, since an answer missing a segment would look complete.
base::Result<RawQuerySegments> Store::RawSegmentsForQuery(const base::Context& ctx, base::Time now,
                                                          bool include_hot, const query::AST& ast,
                                                          const query::Scope& scope) {
  std::string sql =
      "SELECT segment.digest,segment.path,segment.source_id,segment.stream_id,segment.sequence,"
      "segment.uncompressed_bytes,segment.first_observed_at,segment.last_observed_at,"
      "segment.tier,segment.archiving_at,segment.retiring_at,source.project_id,"
      "source.environment_id,source.service_id FROM segments segment JOIN sources source ON "
      "source.id=segment.source_id WHERE segment.organization_id=? AND "
      "source.organization_id=segment.organization_id AND segment.signal=?";
  // Without hot segments, cold ones being retired are left out. With them there is no such filter,
  // and the loop below refuses a row that is still archiving or retiring.
  sql += include_hot ? " AND segment.tier IN ('hot','cold')"
                     : " AND segment.tier='cold' AND segment.retiring_at IS NULL";
  std::vector<SqlValue> args = {scope.organization_id, ast.signal};
  AppendScopeConditions(sql, args, scope, "source.");
  // Selects by the latest record, so a segment straddling the start is listed whole and
  // AppendRawQuerySegments drops its older records. The comparison is on text and needs
  // FormatStorage to give the layout the column holds.
  if (ast.window > 0) {
    sql += " AND segment.last_observed_at>=?";
    args.push_back(now.UTC().Add(-ast.window).FormatStorage());
  }
  sql +=
      " ORDER BY segment.last_observed_at DESC,segment.source_id,segment.stream_id,"
      "segment.sequence DESC";

  auto lock = LockControl();
  if (!lock) return base::Fail(lock.error());
  // Every query asks this under the control lock: the few texts it comes in
  // are compiled once.
  auto cached = control_.PrepareCached(sql);
  if (!cached) return base::Fail("list raw query segments");
  base::Statement& st = **cached;
  if (auto s = BindSqlValues(st, args); !s) return base::Fail("list raw query segments");
  RawQuerySegments out;
  while (true) {
    auto row = st.Step(ctx);
    if (!row) return base::Fail("list raw query segments");
    if (!*row) break;
    // Tested before the row is read: 1000000 rows pass, and one more fails the query instead of
    // cutting the list short.
    if (out.segments.size() >= kMaxRawQuerySegments) {
      return base::Fail("raw query segment limit exceeded");
    }
    RawQuerySegment seg;
    seg.digest = st.ColumnText(0);
    seg.path = st.ColumnText(1);
    seg.source_id = st.ColumnText(2);
    seg.stream_id = st.ColumnText(3);
    const int64_t sequence = st.ColumnInt64(4);
    seg.uncompressed_bytes = st.ColumnInt64(5);
    const std::string first = st.ColumnText(6);
    const std::string last = st.ColumnText(7);
    seg.tier = st.ColumnText(8);
    const bool archiving = !st.IsNull(9);
    const bool retiring = !st.IsNull(10);
    seg.project_id = st.ColumnText(11);
    seg.environment_id = st.ColumnText(12);
    seg.service_id = st.ColumnText(13);
    if (include_hot && (archiving || retiring)) {
      return base::Fail("raw query segment transition is incomplete");
    }
    auto first_at = base::ParseRFC3339(first);
    auto last_at = base::ParseRFC3339(last);
    // Checked while still signed: a negative sequence cast to uint64_t would become a huge number.
    // Equal first and last times pass, as for a segment with one record.
    if (!first_at || !last_at || last_at->Before(*first_at) || seg.uncompressed_bytes <= 0 ||
        sequence <= 0) {
      return base::Fail("raw query segment range is invalid");
    }
    seg.sequence = static_cast<uint64_t>(sequence);
    seg.first_observed_at = *first_at;
    seg.last_observed_at = *last_at;
    // Stays empty for a tier that is neither hot nor cold, which the test after the branches
    // refuses.
    std::string expected;
    if (seg.tier == "cold") {
      auto cold = ColdArchivePath(scope.organization_id, seg.digest, seg.path, seg.source_id,
                                  seg.stream_id, ast.signal);
      if (!cold) return base::Fail("raw query segment path is invalid");
      expected = std::move(*cold);
    } else if (seg.tier == "hot") {
      // ColdArchivePath checks the IDs itself; the hot path is put together here, without a signal
      // level, so they are checked here.
      if (!model::ValidID(scope.organization_id) || !model::ValidID(seg.source_id) ||
          !model::ValidID(seg.stream_id)) {
        return base::Fail("raw query segment path is invalid");
      }
      expected = base::JoinPath(root_, "raw");
      for (std::string_view part :
           {std::string_view(scope.organization_id), std::string_view(seg.source_id),
            std::string_view(seg.stream_id)}) {
        expected = base::JoinPath(expected, part);
      }
      expected = base::JoinPath(expected, segment::SegmentFileName(seg.sequence, seg.digest));
    }
    // The stored path counts only if it equals the derived one, so a row written under another
    // root_ is refused.
    if (expected.empty() || expected != seg.path) {
      return base::Fail("raw query segment path is invalid");
    }
    if (seg.uncompressed_bytes > kMaxCount - out.uncompressed_bytes) {
      return base::Fail("raw query estimate overflow");
    }
    out.uncompressed_bytes += seg.uncompressed_bytes;
    out.segments.push_back(std::move(seg));
  }
  return out;
}

// Reads the listed segments in order and appends the records that match. `used` and the statistics
// run on from what the caller passes in. On failure the records already appended stay in
// `records`, so they must not be taken for a full result.
base::Status Store::AppendRawQuerySegments(const base::Context& ctx,
                                           const std::vector<RawQuerySegment>& segments,
                                           const query::Registry* registry, query::Result& result,
                                           const query::AST& ast, const query::Budget& budget,
                                           base::Time now, std::vector<ProjectedRecord>& records,
                                           int64_t& used) {
  query::Statistics& stats = result.stats;
  const query::FilterMatcher matcher(ast, registry);
  const base::Time window_start = now.UTC().Add(-ast.window);
  for (const RawQuerySegment& seg : segments) {
    // Refused before the file is opened, so no segment larger than the
    // memory budget is ever decoded.
    if (seg.uncompressed_bytes > budget.max_memory_bytes ||
        seg.uncompressed_bytes > budget.max_scanned_bytes - stats.scanned_bytes) {
      return base::Fail(query::ErrBudgetExceeded);
    }
    auto read = segments_.Read(seg.path, seg.digest);
    if (!read) return base::Fail("read raw query segment");
    auto batch = std::make_shared<const model::Batch>(std::move(*read));
    // The file has to agree with its catalogue row. Validate gets the batch's own observed_at, not
    // `now`, so the moment of the query does not enter into it.
    if (batch->source_id != seg.source_id || batch->stream_id != seg.stream_id ||
        batch->sequence != seg.sequence || batch->signal != ast.signal ||
        !batch->Validate(batch->observed_at) || !ValidateMetricRollupCardinality(*batch)) {
      return base::Fail("raw query segment is invalid");
    }
    const auto [first, last] = batch->ObservationRange();
    // The listing chose by these times; a row that disagrees with its file could have put the
    // segment on the wrong side of the window.
    if (!first.Equal(seg.first_observed_at) || !last.Equal(seg.last_observed_at)) {
      return base::Fail("raw query segment range does not match its catalog");
    }
    stats.scanned_bytes += seg.uncompressed_bytes;
    const RawScope scope{seg.project_id, seg.environment_id, seg.service_id, seg.source_id,
                         seg.stream_id};
    for (size_t i = 0; i < batch->records.size(); ++i) {
      if (stats.scanned_rows == kMaxCount) return base::Fail(query::ErrBudgetExceeded);
      ++stats.scanned_rows;
      // Records outside the window still count as scanned. One exactly at window_start is kept.
      if (ast.window > 0 && batch->records[i].timestamp.Before(window_start)) continue;
      ProjectedRecord record = RawRecord(i, scope, batch);
      auto matched = matcher.Matches([&](std::string_view field) { return record.Field(field); });
      if (!matched) return base::Fail(matched.error());
      if (*matched) {
        if (stats.matched_rows == kMaxCount) return base::Fail(query::ErrBudgetExceeded);
        ++stats.matched_rows;
        // Only matching records are charged, each before it is appended.
        const int64_t charge = KeptRecordMemory(record);
        if (charge > budget.max_memory_bytes - used) return base::Fail(query::ErrBudgetExceeded);
        used += charge;
        records.push_back(std::move(record));
      }
      if (ctx.Done()) return base::Fail(query::ErrBudgetExceeded);
    }
  }
  return base::Ok();
}

}  // namespace skelmir::storage
