// The agent's state file: one cursor per stream, stored together as one
// small JSON document and replaced atomically after every change.
//
//   Result<OpenedState> opened = Open("/var/lib/skelmir/agent/state.json");
//   opened->state.streams["app.access"] = cursor;
//   Status s = opened->store.Save(opened->state);
//
// File format: {"version":1,"streams":{"<id>":{cursor},...}} with streams in
// ascending byte order, each cursor's members in field order (the seven
// position members always; the others only when known: "fingerprint" and
// "fingerprint_bytes", "starts" as [[bytes,hash],...], "modified_ns",
// "judged_ns", "rotated_ns", "holding_ns", and "files" as
// [[device,inode,fingerprint,fingerprint_bytes,offset,role,left_ns],...]), no white
// space, followed by one newline; mode exactly 0600. Cursors without the
// later members load as cursors that know nothing of them; "files" written
// by earlier agents as objects ({"device","inode","fingerprint",
// "fingerprint_bytes","offset"} and "followed":true) load as records of
// files left or followed. Agents before compact records do not read the
// array form.
//
// Errors are plain values with fixed texts (see each function). Used by one
// task; no locking, and nothing detects two processes sharing one file.
#ifndef SKELMIR_AGENTSTATE_STATE_H_
#define SKELMIR_AGENTSTATE_STATE_H_

#include <map>
#include <string>
#include <string_view>

#include "agentstate/cursor.h"
#include "base/error.h"
#include "base/json_reader.h"

namespace skelmir::agentstate {

inline constexpr size_t kMaxStreams = 64;
inline constexpr size_t kMaxStreamIdLength = 128;

struct State {
  int64_t version = 1;
  // False when the document had no "streams" member or held null there.
  bool has_streams = true;
  std::map<std::string, Cursor> streams;

  // Version 1, a streams map of at most 64 entries ("agent state identity
  // is invalid"); every stream ID 1 to 128 of [A-Za-z0-9._-] and every
  // cursor valid ("agent state cursor is invalid").
  base::Status Validate() const;
};

// Offset not negative, device and inode both zero or both non-zero, a
// fingerprint of 0 to kMaxFingerprintBytes bytes and at most kMaxLineStarts
// line starts strictly inside it in ascending order, times not negative; at
// most kMaxFileRecords file records, kMaxFilesFollowed of them followed,
// each with a non-zero device and inode, such a fingerprint, an offset not
// negative and a known role. A valid cursor always encodes within
// kMaxCheckpointBytes.
bool ValidCursor(const Cursor& cursor);

// True for 1 to 128 bytes of ASCII letters, digits, '.', '_' and '-'.
bool ValidStreamId(std::string_view id);

// The compact JSON of one cursor, members in field order.
std::string EncodeCursor(const Cursor& cursor);
// Strict reading of a cursor object: unknown members, wrong types and
// negative counters are refused. Missing members stay zero.
base::Result<Cursor> DecodeCursor(const base::JsonValue& value);

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // Reads and validates the file; a missing file is a fresh state.
  base::Result<State> Load() const;
  // Validates, then replaces the file crash-safely (temporary ".state-"
  // file, fsync, rename, fsync of the directory).
  base::Status Save(const State& state) const;

 private:
  std::string path_;
};

struct OpenedState {
  Store store;
  State state;
};

// Checks that the path is absolute and clean, creates its directory 0700,
// requires the directory to be private and not a symbolic link, then loads.
base::Result<OpenedState> Open(std::string_view path);

}  // namespace skelmir::agentstate

#endif  // SKELMIR_AGENTSTATE_STATE_H_
