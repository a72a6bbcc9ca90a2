// Raw recovery: reconciles the hot raw tree with the segment catalogue after
// a crash. Admission writes a segment's file before its catalogue row, and
// retention marks a row before it moves or deletes the file; recovery
// finishes the marked moves, checks every catalogued file against its row and
// re-admits the files the catalogue does not list, in stream order, through
// the same quota admission and catalogue write as live ingest.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <tuple>

#include "base/clock.h"
#include "base/durable_mkdir.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "storage/rollup_limits.h"
#include "storage/store.h"

namespace skelmir::storage {

using base::Fail;
using base::Ok;

namespace {

// Whether the stream has moved past the file: its sequence is below the
// watermark, or it is the head's sequence with another digest. Such a file
// can never be admitted again.
bool CoveredByWatermark(const segment::Metadata& file, uint64_t last_sequence,
                        std::string_view last_digest) {
  return file.sequence < last_sequence ||
         (file.sequence == last_sequence && file.digest != last_digest);
}

// Moves a hot file that can never be admitted to
// <root>/quarantine/<organization>/<source>/<stream>/<name>, creating the
// private directories on the way, and makes both directory entries durable.
base::Status QuarantineRawFile(const std::string& root, const segment::Metadata& file) {
  std::string dir = base::JoinPath(root, "quarantine");
  const std::string levels[] = {"", file.organization_id, file.source_id, file.stream_id};
  for (const std::string& level : levels) {
    if (!level.empty()) dir = base::JoinPath(dir, level);
    auto created = base::MkdirSyncParent(dir, 0700);
    if (!created) return Fail(created.error());
    auto st = base::Lstat(dir);
    if (!st) return Fail(st.error());
    if (auto s = base::RequirePrivateDir(*st, dir); !s) return s;
  }
  const std::string target = base::JoinPath(dir, base::Base(file.path));
  if (::rename(file.path.c_str(), target.c_str()) != 0) {
    return Fail(base::ErrnoError("rename", file.path, errno));
  }
  if (auto s = base::FsyncDir(dir); !s) return s;
  return base::FsyncDir(base::Dir(file.path));
}

}  // namespace

base::Status Store::RecoverRaw(const base::Context& ctx) {
  // Recovery runs where no commit can be in flight (the server before it
  // serves, other commands under the exclusive process lock), so temporary
  // files of commits a crash interrupted can go.
  if (auto removed = RemoveStaleSegmentTemporaries(); !removed) return Fail(removed.error());
  if (auto s = FinishInterruptedArchival(ctx); !s) return s;
  if (auto s = FinishInterruptedRetention(ctx); !s) return s;

  // Catalogued files are compared with their rows by metadata alone, with
  // one prepared lookup; only the uncatalogued ones are read.
  std::vector<segment::Metadata> uncatalogued;
  {
    auto lock = LockControl();
    if (!lock) return Fail(base::Wrap("prepare recovered segment lookup", lock.error()));
    // One read transaction for the whole walk: one snapshot rather than one
    // per lookup. It ends after the statement is finalized.
    auto snapshot = control_.Begin(ctx);
    if (!snapshot) return Fail(base::Wrap("inspect recovered segment", snapshot.error()));
    auto walk = [&]() -> base::Status {
      auto lookup = control_.Prepare(
          "SELECT organization_id,source_id,stream_id,sequence,path,compressed_bytes,tier FROM "
          "segments WHERE digest=?");
      if (!lookup) return Fail(base::Wrap("prepare recovered segment lookup", lookup.error()));
      return segments_.WalkMetadata([&](const segment::Metadata& file) -> base::Status {
        lookup->Reset();
        if (auto s = lookup->BindText(1, file.digest); !s) {
          return Fail(base::Wrap("inspect recovered segment", s.error()));
        }
        auto row = lookup->Step(ctx);
        if (!row) return Fail(base::Wrap("inspect recovered segment", row.error()));
        if (!*row) {
          uncatalogued.push_back(file);
          return Ok();
        }
        const bool matches =
            lookup->ColumnText(6) == "hot" && lookup->ColumnText(0) == file.organization_id &&
            lookup->ColumnText(1) == file.source_id && lookup->ColumnText(2) == file.stream_id &&
            lookup->ColumnType(3) == base::SqliteType::kInteger && lookup->ColumnInt64(3) >= 0 &&
            static_cast<uint64_t>(lookup->ColumnInt64(3)) == file.sequence &&
            lookup->ColumnText(4) == file.path && lookup->ColumnInt64(5) == file.compressed;
        if (!matches) return Fail("catalogued segment metadata does not match raw object");
        return Ok();
      });
    };
    if (auto s = walk(); !s) return s;
    if (auto s = snapshot->Commit(); !s) {
      return Fail(base::Wrap("inspect recovered segment", s.error()));
    }
  }

  std::sort(uncatalogued.begin(), uncatalogued.end(),
            [](const segment::Metadata& a, const segment::Metadata& b) {
              return std::tie(a.source_id, a.stream_id, a.sequence) <
                     std::tie(b.source_id, b.stream_id, b.sequence);
            });

  for (const segment::Metadata& file : uncatalogued) {
    // A leftover the stream has already moved past (a crash between the
    // write of a batch and its catalogue row, after which the sender sent
    // that sequence again with other content) can never be admitted: it is
    // set aside so that start-up goes on, and the operator is told.
    auto head = ReadWatermark(ctx, file.source_id, file.stream_id);
    if (!head) return Fail(head.error());
    if (*head && CoveredByWatermark(file, (*head)->sequence, (*head)->segment_digest)) {
      if (auto s = QuarantineRawFile(root_, file); !s) {
        return Fail(base::Wrap("quarantine recovered segment", s.error()));
      }
      base::Logf("skelmir raw segment quarantined: %s/%s sequence %llu digest %s",
                 file.source_id.c_str(), file.stream_id.c_str(),
                 static_cast<unsigned long long>(file.sequence), file.digest.c_str());
      continue;
    }

    auto entry = segments_.ReadEntry(file);
    if (!entry) return Fail(entry.error());
    const model::Batch& batch = entry->batch;
    auto source = SourceByID(ctx, batch.source_id);
    if (!source) return Fail(source.error());
    // Judged against its own observed time, a file reads the same however
    // long ago it was written.
    if (auto s = batch.Validate(batch.observed_at); !s) {
      return Fail(base::Wrap("validate recovered segment", s.error()));
    }
    if (auto s = ValidateMetricRollupCardinality(batch); !s) {
      return Fail(base::Wrap("validate recovered metric segment", s.error()));
    }
    if (source->scope.organization_id != file.organization_id) {
      return Fail("recovered segment organization does not match enrolled source");
    }
    const base::Time now = base::RealClock().Now().UTC();
    auto admitted = AdmitCommittedEnvelope(ctx, entry->committed, source->scope, batch,
                                           /*envelope=*/nullptr, now);
    if (!admitted) {
      // Quota admission has removed the file (or tried to): skip it.
      if (base::Is(admitted.error(), ErrOrganizationStorageQuotaExceeded)) continue;
      return admitted;
    }
    NotifyProjector();
  }
  return Ok();
}

base::Status Store::Recover(const base::Context& ctx) {
  if (auto s = RecoverRaw(ctx); !s) return s;
  for (;;) {
    ProjectPassResult pass = ProjectPending(ctx);
    if (pass.error) return Fail(*pass.error);
    if (pass.report.projected_segments == 0) return Ok();
  }
}

}  // namespace skelmir::storage
