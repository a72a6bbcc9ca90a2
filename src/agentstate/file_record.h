// What a cursor remembers of a file other than its own.
//
// The tail reader keeps no memory of its own between two reads: everything
// that decides which bytes it reads next, or what it counts as lost, lives
// in the cursor. Beside the file it reads (the cursor's own), a cursor holds
// a few records of other files beside the log. A record names a file by its
// device and inode number and by a fingerprint of its first bytes (a file
// that takes a freed inode number is another file), and says what the
// reader knows of it:
//
//   kLeft      read to its end and left. Made when the reader moves on from
//              a file that is still beside the log; its `offset` is where
//              reading ended. While the record lasts the file is never read
//              again below `offset`: when it grows (a writer that had not
//              reopened its log yet) it is followed from there, and a
//              compressed copy of it is known for one.
//   kFollowed  left while still growing (a writer that never reopens its
//              log) and read on beside the cursor's file from `offset`. Made
//              when the file has held back the file after it long enough;
//              `offset` moves as it is read. Kept until the file is read to
//              its end and gone.
//   kGivenUp   followed beyond the bound of followed files: its later lines
//              were counted as lost once, and it is never read again.
//   kWaiting   seen beside the log, after the cursor's file, and not read
//              yet (`offset` 0). Remade at every read from what comes after
//              the cursor's file; when the file goes before it is read, its
//              loss is counted once.
//
// A record leaves at the first read whose listing no longer shows its file
// (after the compressed files of that listing were matched against it, and
// never while the file is still read through a descriptor held open), when
// the reader enters the file (it becomes the cursor's own), or when the file
// is settled for good: left over an hour ago, last changed before the
// cursor's watermark, and not among the last eight files left. The bound
// below forces records out too, settled files first. A file whose record
// is gone is covered by the cursor's watermark; should it still grow, the
// reader takes it for a file it knows nothing of (see tailer.h).
//
// A plain value; safe to copy between threads.
#ifndef SKELMIR_AGENTSTATE_FILE_RECORD_H_
#define SKELMIR_AGENTSTATE_FILE_RECORD_H_

#include <cstddef>
#include <cstdint>

namespace skelmir::agentstate {

// The most leading bytes of a file a fingerprint covers.
inline constexpr int64_t kMaxFingerprintBytes = 1024;
// The most records a cursor holds, whatever their role; the state file, the
// spool's checkpoints and the tail reader share this bound, and a cursor
// within it always fits a checkpoint (kMaxCheckpointBytes).
inline constexpr size_t kMaxFileRecords = 30;
// Of them, the most files followed at once.
inline constexpr size_t kMaxFilesFollowed = 8;
// The largest encoded cursor a spooled batch may carry as its checkpoint.
inline constexpr size_t kMaxCheckpointBytes = 4096;

enum class FileRole : uint8_t {
  kLeft = 0,
  kFollowed = 1,
  kGivenUp = 2,
  kWaiting = 3,
};

struct FileRecord {
  // Both non-zero.
  uint64_t device = 0;
  uint64_t inode = 0;
  // A hash of the file's first `fingerprint_bytes` bytes (0 to
  // kMaxFingerprintBytes; 0 for a file that was empty).
  uint64_t fingerprint = 0;
  int64_t fingerprint_bytes = 0;
  // Bytes of the file consumed (read, or counted as dropped); not negative.
  int64_t offset = 0;
  FileRole role = FileRole::kLeft;
  // For a file left: when it was left (the cycle time), in nanoseconds
  // since the Unix epoch; 0 otherwise.
  int64_t left_ns = 0;

  bool operator==(const FileRecord&) const = default;
};

}  // namespace skelmir::agentstate

#endif  // SKELMIR_AGENTSTATE_FILE_RECORD_H_
