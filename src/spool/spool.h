// The agent's disk spool: every collected batch is stored here, with the
// cursor its stream will have once the batch counts as collected (the
// checkpoint), before it is delivered; a file is removed only when the
// server has acknowledged it.
//
// Layout below the root: pending/<stream ID>/<%020d sequence>-<sha256>.zst,
// directories 0700, files 0600. Each file is one Zstandard frame holding
// {"version":1,"batch":{...},"checkpoint":{...}} ("checkpoint" left out when
// empty). Temporary files start with ".batch-" and are never listed.
//
// The spool keeps only its configuration in memory; every call reads the
// directory afresh. Errors are plain values with the fixed texts given per
// call; file-system, encoder and compressor failures pass through unchanged.
// Used by one task; no locking.
#ifndef SKELMIR_SPOOL_SPOOL_H_
#define SKELMIR_SPOOL_SPOOL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "model/batch.h"

namespace skelmir::spool {

inline constexpr int64_t kMinQuotaBytes = 1048576;
inline constexpr int64_t kMaxQuotaBytes = 5368709120;
inline constexpr size_t kMaxCheckpointBytes = 4096;
inline constexpr size_t kMaxFileBytes = 67108864;

// One pending spool file.
struct Entry {
  std::string path;
  std::string digest;  // SHA-256 of the file's bytes, lowercase hex
  std::string stream_id;
  uint64_t sequence = 0;
  int64_t size = 0;
  base::Time mod_time;
};

struct ReadResult {
  model::Batch batch;
  std::string checkpoint;  // empty when the file holds none
};

class Spool {
 public:
  // Checks the configuration ("invalid spool configuration"), creates
  // <root>/pending ("create spool: %w") and requires the root to be a
  // private real directory ("spool root must be a private non-symlink
  // directory").
  static base::Result<Spool> Open(std::string root, int64_t quota_bytes, base::Duration max_age);

  // Validates the batch at `now`, checks the checkpoint (at most 4096 bytes
  // of valid JSON, or empty), the outage age and the quota, then stores the
  // file durably. Putting the identical batch again returns the existing
  // entry without writing.
  base::Result<Entry> PutWithCheckpoint(const model::Batch& batch, std::string_view checkpoint,
                                        base::Time now) const;

  // Every pending file ordered by stream ID, then sequence. One symbolic
  // link anywhere below pending fails the whole listing.
  base::Result<std::vector<Entry>> List() const;

  // Reads a file back and checks it against the entry (checksum, frame,
  // envelope and identity).
  base::Result<ReadResult> ReadWithCheckpoint(const Entry& entry) const;

  // Removes the entry's file once the caller confirms its digest, then
  // flushes the stream directory.
  base::Status Acknowledge(const Entry& entry, std::string_view digest) const;

  const std::string& root() const { return root_; }

 private:
  Spool(std::string root, int64_t quota, base::Duration max_age)
      : root_(std::move(root)), quota_(quota), max_age_(max_age) {}
  std::string PendingDir() const;

  std::string root_;
  int64_t quota_;
  base::Duration max_age_;
};

// Opens the directory read-only, flushes it and closes it.
base::Status SyncDir(std::string_view dir);

}  // namespace skelmir::spool

#endif  // SKELMIR_SPOOL_SPOOL_H_
