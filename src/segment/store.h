// The raw segment store: every accepted batch, written whole as one
// Zstandard-compressed file of its canonical JSON encoding.
//
// Layout under the root (the data directory):
//   raw/<organization>/<source>/<stream>/<20-digit sequence>-<sha256>.zst
//   cold/<retention's subdirectories>/<same name>
// The digest in the name is the SHA-256 of the file's (compressed) bytes.
// Every directory from the root down is private (no group or other bits) and
// no symbolic link; files have mode 0600.
//
// The store keeps nothing but its root and takes no locks: it may be used
// from any number of threads. Callers serialize work on one stream (commits)
// and one organization (reads against moves and deletions).
#ifndef SKELMIR_SEGMENT_STORE_H_
#define SKELMIR_SEGMENT_STORE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/batch.h"
#include "model/scope.h"

namespace skelmir::segment {

// Largest segment file, and largest decompressed content.
inline constexpr int64_t kMaxSegmentBytes = 68157440;  // 65 MiB
inline constexpr int64_t kMaxDecodedBytes = 67108864;  // 64 MiB

// A committed raw segment.
struct Committed {
  std::string path;          // clean hot path
  std::string digest;        // SHA-256 of the file's bytes, lowercase hex
  int64_t compressed = 0;    // file length
  int64_t uncompressed = 0;  // length of the canonical encoding
  bool operator==(const Committed&) const = default;
};

// What a hot path says about its segment.
struct Metadata {
  std::string organization_id;
  std::string source_id;
  std::string stream_id;
  uint64_t sequence = 0;
  std::string path;  // clean
  std::string digest;
  int64_t compressed = 0;  // file length when inspected
  bool operator==(const Metadata&) const = default;
};

// A segment read back in full.
struct Entry {
  std::string organization_id;
  Committed committed;
  model::Batch batch;
};

// "<20-digit sequence>-<digest>.zst".
std::string SegmentFileName(uint64_t sequence, std::string_view digest);

class Store {
 public:
  // `root` must be an absolute clean path; missing directories are created
  // with mode 0700, and the root must end up a private real directory.
  static base::Result<Store> New(std::string root);

  const std::string& root() const { return root_; }

  // Writes the batch's segment under the scope's organization: atomically
  // (temporary file, sync, rename, directory sync) and idempotently (the
  // same batch again lands on the same path and writes nothing but a
  // directory sync). Validates the scope, not the batch; the organization,
  // source and stream must each be one plain path component.
  base::Result<Committed> Commit(const model::Scope& scope, const model::Batch& batch) const;

  // Commit for a caller that already holds the batch's canonical encoding
  // (EncodeBatch of `batch`, byte for byte): the same checks and file, with
  // no second encoding. Bytes other than that encoding would be stored as
  // the batch's segment, so they must come from the encoder itself or be
  // proven equal to its output (for instance by the batch digest).
  base::Result<Committed> CommitEncoded(const model::Scope& scope, const model::Batch& batch,
                                        std::string_view encoded) const;

  // What CommitEncoded would commit for the batch (path, digest and sizes),
  // computed without touching the file system: lets a caller recognise a
  // batch it already holds without writing it again. Same checks and
  // errors as CommitEncoded up to the write.
  base::Result<Committed> MeasureEncoded(const model::Scope& scope, const model::Batch& batch,
                                         std::string_view encoded) const;

  // Reads a hot or cold segment, checks its digest, decompresses and decodes
  // it strictly. Does not validate the batch.
  base::Result<model::Batch> Read(std::string_view path, std::string_view digest) const;

  // Removes a verified hot or cold segment; a missing one is already gone.
  base::Status Delete(std::string_view path, std::string_view digest) const;

  // Visits every hot segment (in file-system order) after checking its path,
  // directory chain and file; stops at the first error.
  using Visitor = std::function<base::Status(const Metadata&)>;
  base::Status WalkMetadata(const Visitor& visitor) const;

  // Reads back a walked segment, checking that nothing changed and that the
  // batch is the one its path names.
  base::Result<Entry> ReadEntry(const Metadata& metadata) const;

  // Moves a verified hot segment to its cold path. Safe to repeat after a
  // crash: a hot file already gone is completed by verifying the cold one.
  // Never overwrites.
  base::Status MoveToCold(std::string_view hot_path, std::string_view cold_path,
                          std::string_view digest) const;

  // Every hot segment read back, sorted by path.
  base::Result<std::vector<Entry>> List() const;

  // Removes the temporary files (".segment-*") that commits interrupted by a
  // crash left in the stream directories, syncs each directory it removed
  // from, and returns how many it removed. A commit in flight, in this
  // process or another, would lose its file and fail: call only while none
  // can run. Nothing else is touched; a missing hot tree has none.
  base::Result<int64_t> RemoveTemporaries() const;

 private:
  explicit Store(std::string root) : root_(std::move(root)) {}

  // `directories_checked`: the caller (the walk, which opened every
  // directory on the way down without following links and checked it is
  // private) has already checked the directory chain.
  base::Result<Metadata> ReadMetadata(std::string_view path,
                                      bool directories_checked = false) const;
  // Commit's and CommitEncoded's first checks: the scope and the three
  // directory names.
  static base::Status CheckCommitPath(const model::Scope& scope, const model::Batch& batch);
  // A checked batch's encoding compressed, with the segment it makes.
  struct Prepared {
    Committed committed;
    std::string dir;  // the stream directory
    std::string compressed;
  };
  base::Result<Prepared> Prepare(const model::Scope& scope, const model::Batch& batch,
                                 std::string_view encoded) const;
  // Compresses and writes a checked batch's encoding.
  base::Result<Committed> WriteSegment(const model::Scope& scope, const model::Batch& batch,
                                       std::string_view encoded) const;
  base::Status WalkDirectory(const std::string& dir, int depth, const Visitor& visitor) const;

  std::string root_;
};

}  // namespace skelmir::segment

#endif  // SKELMIR_SEGMENT_STORE_H_
