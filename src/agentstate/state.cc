/*
 * Keeps the cursors of all streams in one JSON file and checks them on the way in and out. Open
 * prepares the directory and loads the state; Save writes a complete new file beside the old one
 * and renames it over it, so a reader of the path finds one whole state or the other. Decoding
 * settles only the form of the data, while ranges and bounds are left to ValidCursor, which Load
 * and Save reach through State::Validate. EncodeCursor and DecodeCursor use the same cursor form
 * outside the state file, without that validation.
 */
#include "agentstate/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/json_first.h"
#include "base/json_writer.h"
#include "base/temp_file.h"

namespace skelmir::agentstate {
namespace {

constexpr char kIdentityInvalid[] = "agent state identity is invalid";
constexpr char kCursorInvalid[] = "agent state cursor is invalid";

// The first seven members are written even when zero; the later ones are left out when they hold
// nothing. DecodeCursor starts from a default Cursor, so a member left out comes back as 0 or an
// empty list.
void WriteCursor(base::JsonWriter& w, const Cursor& c) {
  w.BeginObject();
  w.Key("device");
  w.Uint(c.device);
  w.Key("inode");
  w.Uint(c.inode);
  w.Key("offset");
  w.Int(c.offset);
  w.Key("sequence");
  w.Uint(c.sequence);
  w.Key("discarding_line");
  w.Bool(c.discarding_line);
  w.Key("dropped_records");
  w.Uint(c.dropped_records);
  w.Key("discontinuities");
  w.Uint(c.discontinuities);
  // Written only when known, so that cursors without them keep the form
  // older agents read.
  if (c.fingerprint_bytes != 0) {
    // The length decides, not the hash, because 0 is a possible hash while 0 bytes means there is
    // no fingerprint.
    w.Key("fingerprint");
    w.Uint(c.fingerprint);
    w.Key("fingerprint_bytes");
    w.Int(c.fingerprint_bytes);
  }
  if (!c.starts.empty()) {
    w.Key("starts");
    w.BeginArray();
    for (const LineStart& s : c.starts) {
      // A pair read back by position: 200 bytes with hash 9 becomes [200,9].
      w.BeginArray();
      w.Int(s.bytes);
      w.Uint(s.hash);
      w.EndArray();
    }
    w.EndArray();
  }
  const std::pair<const char*, int64_t> times[] = {{"modified_ns", c.modified_ns},
                                                   {"judged_ns", c.judged_ns},
                                                   {"rotated_ns", c.rotated_ns},
                                                   {"holding_ns", c.holding_ns}};
  for (const auto& [key, value] : times) {
    if (value == 0) continue;
    w.Key(key);
    w.Int(value);
  }
  if (!c.files.empty()) {
    // Each record as a compact array: device, inode, fingerprint,
    // fingerprint bytes, offset, role, time left.
    w.Key("files");
    w.BeginArray();
    for (const FileRecord& f : c.files) {
      // DecodeRecord takes these seven by index, so the order is part of the file format. A file
      // left at offset 4096 may read [5,7,99,1024,4096,0,1000]: device 5, inode 7, hash 99 over
      // 1024 bytes, role 0 for kLeft, left at 1000.
      w.BeginArray();
      w.Uint(f.device);
      w.Uint(f.inode);
      w.Uint(f.fingerprint);
      w.Int(f.fingerprint_bytes);
      w.Int(f.offset);
      w.Int(static_cast<int64_t>(f.role));
      w.Int(f.left_ns);
      w.EndArray();
    }
    w.EndArray();
  }
  w.EndObject();
}

// The elements of a JSON array of exactly `n` elements.
base::Result<std::vector<base::JsonValue>> Tuple(const base::JsonValue& value, size_t n) {
  // The count is checked here so that callers can index the elements without checking again; one
  // too many fails just as one too few does.
  auto elements = value.GetArray();
  if (!elements) return base::Fail(elements.error());
  if (elements->size() != n) return base::Fail("wrong number of elements");
  return elements;
}

// The JSON type tells the two forms apart: an object is the older form, and whatever is neither an
// object nor an array of seven fails in Tuple. Only the role's range is checked here; the other
// ranges are left to ValidCursor.
base::Result<FileRecord> DecodeRecord(const base::JsonValue& value) {
  FileRecord f;
  if (value.type() == base::JsonType::kObject) {
    // As agents before compact records wrote them.
    bool followed = false;
    base::Status s =
        base::ReadJsonObject(value, {
                                        {"device", base::JsonInto(&f.device)},
                                        {"inode", base::JsonInto(&f.inode)},
                                        {"fingerprint", base::JsonInto(&f.fingerprint)},
                                        {"fingerprint_bytes", base::JsonInto(&f.fingerprint_bytes)},
                                        {"offset", base::JsonInto(&f.offset)},
                                        {"followed", base::JsonInto(&followed)},
                                    });
    if (!s) return base::Fail(s.error());
    // The object form knows only these two roles and has no time left, so left_ns stays 0.
    f.role = followed ? FileRole::kFollowed : FileRole::kLeft;
    return f;
  }
  auto e = Tuple(value, 7);
  if (!e) return base::Fail(e.error());
  int64_t role = 0;
  base::Status s = base::Ok();
  // Keeps the first error and skips the elements after it, so one check after the last call covers
  // all seven.
  auto take = [&s](base::JsonHandler handler, const base::JsonValue& element) {
    if (s) s = handler(element);
  };
  take(base::JsonInto(&f.device), (*e)[0]);
  take(base::JsonInto(&f.inode), (*e)[1]);
  take(base::JsonInto(&f.fingerprint), (*e)[2]);
  take(base::JsonInto(&f.fingerprint_bytes), (*e)[3]);
  take(base::JsonInto(&f.offset), (*e)[4]);
  take(base::JsonInto(&role), (*e)[5]);
  take(base::JsonInto(&f.left_ns), (*e)[6]);
  if (!s) return base::Fail(s.error());
  // Compared while still 64 bits wide: cast first, a role of 256 would shrink to 0 in the one-byte
  // enum and pass for kLeft.
  if (role < 0 || role > static_cast<int64_t>(FileRole::kWaiting)) return base::Fail("unknown file role");
  f.role = static_cast<FileRole>(role);
  return f;
}

// One bad record fails the whole list, so a cursor never comes back with some of its files
// silently missing. The order is kept, and the bound on their number is left to ValidCursor.
base::Result<std::vector<FileRecord>> DecodeFiles(const base::JsonValue& value) {
  auto elements = value.GetArray();
  if (!elements) return base::Fail(elements.error());
  std::vector<FileRecord> files;
  for (const base::JsonValue& element : *elements) {
    auto f = DecodeRecord(element);
    if (!f) return base::Fail(f.error());
    files.push_back(*f);
  }
  return files;
}

// Works as DecodeFiles does, with pairs; that the sizes ascend is checked in ValidCursor.
base::Result<std::vector<LineStart>> DecodeStarts(const base::JsonValue& value) {
  auto elements = value.GetArray();
  if (!elements) return base::Fail(elements.error());
  std::vector<LineStart> starts;
  for (const base::JsonValue& element : *elements) {
    auto e = Tuple(element, 2);
    if (!e) return base::Fail(e.error());
    LineStart start;
    if (base::Status s = base::JsonInto(&start.bytes)((*e)[0]); !s) return base::Fail(s.error());
    if (base::Status s = base::JsonInto(&start.hash)((*e)[1]); !s) return base::Fail(s.error());
    starts.push_back(start);
  }
  return starts;
}

}  // namespace

// Device and inode must be both zero or both set: 0 and 0 pass for a stream that has seen no file,
// 5 and 7 pass, 5 and 0 fail.
bool ValidCursor(const Cursor& c) {
  if (c.offset < 0 || (c.device == 0) != (c.inode == 0) || c.fingerprint_bytes < 0 ||
      c.fingerprint_bytes > kMaxFingerprintBytes || c.modified_ns < 0 || c.judged_ns < 0 ||
      c.rotated_ns < 0 || c.holding_ns < 0 || c.starts.size() > kMaxLineStarts ||
      c.files.size() > kMaxFileRecords) {
    return false;
  }
  // Starting from 0 makes the sizes positive as well as strictly ascending. With a fingerprint of
  // 300 bytes, starts at 100 and 200 pass, while 100 twice fails and so does 300; without a
  // fingerprint no start is valid.
  int64_t previous = 0;
  for (const LineStart& s : c.starts) {
    if (s.bytes <= previous || s.bytes >= c.fingerprint_bytes) return false;
    previous = s.bytes;
  }
  size_t followed = 0;
  for (const FileRecord& f : c.files) {
    // Unlike the cursor itself, a record must name a file, so neither number may be 0. Records
    // with equal identities are let through on purpose, as an inode number can be reused.
    if (f.device == 0 || f.inode == 0 || f.fingerprint_bytes < 0 ||
        f.fingerprint_bytes > kMaxFingerprintBytes || f.offset < 0 || f.left_ns < 0 ||
        static_cast<uint8_t>(f.role) > static_cast<uint8_t>(FileRole::kWaiting)) {
      return false;
    }
    // Followed files have a tighter bound of their own: nine of them fail although thirty records
    // of mixed roles may pass.
    if (f.role == FileRole::kFollowed) ++followed;
  }
  return followed <= kMaxFilesFollowed;
}

// Compares with ASCII ranges instead of isalnum, so the result does not depend on the locale and
// bytes outside ASCII are refused.
bool ValidStreamId(std::string_view id) {
  if (id.empty() || id.size() > kMaxStreamIdLength) return false;
  for (char ch : id) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '.' || ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

// A state with no streams is valid as long as has_streams is set; that flag tells an empty map
// from a document that lacked the member. The first bad id or cursor ends the check, and the error
// does not say which stream it was.
base::Status State::Validate() const {
  if (version != 1 || !has_streams || streams.size() > kMaxStreams) {
    return base::Fail(kIdentityInvalid);
  }
  for (const auto& [id, c] : streams) {
    if (!ValidStreamId(id) || !ValidCursor(c)) {
      return base::Fail(kCursorInvalid);
    }
  }
  return base::Ok();
}

// The text has no line feed at its end and the cursor is not validated first.
std::string EncodeCursor(const Cursor& cursor) {
  std::string out;
  base::JsonWriter w(out);
  WriteCursor(w, cursor);
  return out;
}

// Members that are absent keep their defaults, which is how cursors written before a member
// existed still load. Ranges are not checked, so a caller that takes cursors from outside needs
// ValidCursor as well.
base::Result<Cursor> DecodeCursor(const base::JsonValue& value) {
  Cursor c;
  base::Status s =
      base::ReadJsonObject(value, {
                                      {"device", base::JsonInto(&c.device)},
                                      {"inode", base::JsonInto(&c.inode)},
                                      {"offset", base::JsonInto(&c.offset)},
                                      {"sequence", base::JsonInto(&c.sequence)},
                                      {"discarding_line", base::JsonInto(&c.discarding_line)},
                                      {"dropped_records", base::JsonInto(&c.dropped_records)},
                                      {"discontinuities", base::JsonInto(&c.discontinuities)},
                                      {"fingerprint", base::JsonInto(&c.fingerprint)},
                                      {"fingerprint_bytes", base::JsonInto(&c.fingerprint_bytes)},
                                      {"starts",
                                       [&c](const base::JsonValue& v) -> base::Status {
                                         auto starts = DecodeStarts(v);
                                         if (!starts) return base::Fail(starts.error());
                                         c.starts = std::move(*starts);
                                         return base::Ok();
                                       }},
                                      {"modified_ns", base::JsonInto(&c.modified_ns)},
                                      {"judged_ns", base::JsonInto(&c.judged_ns)},
                                      {"rotated_ns", base::JsonInto(&c.rotated_ns)},
                                      {"holding_ns", base::JsonInto(&c.holding_ns)},
                                      {"files",
                                       [&c](const base::JsonValue& v) -> base::Status {
                                         auto files = DecodeFiles(v);
                                         if (!files) return base::Fail(files.error());
                                         c.files = std::move(*files);
                                         return base::Ok();
                                       }},
                                  });
  if (!s) return base::Fail(s.error());
  return c;
}

// Only a missing file counts as a first start and gives a default State. Every other failure is
// returned, so that a damaged or unreadable file is not mistaken for a fresh agent, which would
// lose the stored positions.
base::Result<State> Store::Load() const {
  base::Result<struct stat> st = base::Lstat(path_);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return State{};
    return base::Fail(base::Wrap("inspect agent state", st.error()));
  }
  // The mask takes in the set-id and sticky bits, so the mode must be exactly 0600: 0640, 0400 and
  // 04600 all fail. Save writes the file with this same mode.
  if (!S_ISREG(st->st_mode) || (st->st_mode & 07777) != 0600) {
    return base::Fail("agent state must be a mode-0600 regular non-symlink file");
  }
  base::Result<base::UniqueFd> fd = base::OpenNoFollow(path_, O_RDONLY);
  if (!fd) return base::Fail(base::Wrap("read agent state", fd.error()));
  // The file was checked above; read it whole.
  base::Result<std::string> text = base::ReadBounded(fd->get(), SIZE_MAX - 1, path_);
  if (!text) return base::Fail(base::Wrap("read agent state", text.error()));

  base::Result<base::FirstJsonValue> doc = base::ParseFirstJsonValue(*text);
  if (!doc) return base::Fail("decode agent state");

  State state;
  // Cleared so that only the handler below can set it; a document without streams then fails in
  // Validate instead of passing as an empty state.
  state.has_streams = false;
  base::Status s = base::ReadJsonObject(
      doc->doc.root(),
      {
          {"version", base::JsonInto(&state.version)},
          {"streams",
           [&](const base::JsonValue& v) -> base::Status {
             if (v.type() != base::JsonType::kObject) return base::Fail("streams");
             state.has_streams = true;
             return v.ForEachMember([&](std::string_view id, const base::JsonValue& cv) -> base::Status {
               // A null cursor stands for a stream that has not read anything yet.
               if (cv.IsNull()) {
                 state.streams[std::string(id)] = Cursor{};
                 return base::Ok();
               }
               base::Result<Cursor> c = DecodeCursor(cv);
               if (!c) return base::Fail(c.error());
               state.streams[std::string(id)] = *c;
               return base::Ok();
             });
           }},
      });
  if (!s) return base::Fail("decode agent state");
  // Parsing ends with the first JSON value, so a second one after it, as in {}{}, has to be
  // refused separately.
  if (doc->trailing) return base::Fail("agent state contains trailing data");
  if (base::Status v = state.Validate(); !v) return base::Fail(v.error());
  return state;
}

// Validation comes before any file is touched, so a state that Load would refuse never replaces
// one that it accepts.
base::Status Store::Save(const State& state) const {
  if (base::Status v = state.Validate(); !v) return v;
  std::string out;
  {
    base::JsonWriter w(out);
    w.BeginObject();
    w.Key("version");
    w.Int(state.version);
    w.Key("streams");
    w.BeginObject();
    for (const auto& [id, c] : state.streams) {  // std::map: ascending bytes
      w.Key(id);
      WriteCursor(w, c);
    }
    w.EndObject();
    w.EndObject();
    // Asked before the text is used, so output the writer failed on does not reach the disk.
    if (!w.status()) return w.status();
  }
  out.push_back('\n');

  std::string dir = base::Dir(path_);
  // Made in the directory of the state file because rename cannot cross file systems, and it is
  // the rename that swaps old for new in one step.
  base::Result<base::TempFile> tmp = base::CreateTempFile(dir, ".state-");
  if (!tmp) return base::Fail(tmp.error());
  // Removes the temporary file on each early return from here on.
  base::TempFileRemover cleanup(tmp->path);
  if (base::Status w = base::WriteSyncClose(std::move(tmp->fd), tmp->path, out, 0600); !w) {
    return base::Fail(base::Wrap("write agent state", w.error()));
  }
  // A missing destination is simply the first save. Anything else that is not a regular file is
  // left alone, since rename would replace a symlink without complaint.
  base::Result<struct stat> dest = base::Lstat(path_);
  if (!dest) {
    if (!base::Is(dest.error(), base::ErrNotExist)) return base::Fail(dest.error());
  } else if (!S_ISREG(dest->st_mode)) {
    return base::Fail("agent state destination is not a regular file");
  }
  if (rename(tmp->path.c_str(), path_.c_str()) != 0) {
    return base::Fail(base::ErrnoError("rename", tmp->path, errno));
  }
  // The temporary name no longer exists after the rename, so there is nothing left to remove.
  cleanup.Release();
  // The new directory entry survives a power loss only once the directory is synced. An error here
  // is still returned although the new state is already in place, so a failed Save does not prove
  // that the old state remains.
  return base::FsyncDir(dir);
}

// The path must be absolute so that it means the same file whatever the working directory is. The
// directory is made and checked before the state is loaded, and a failed load gives no store at
// all.
base::Result<OpenedState> Open(std::string_view path) {
  if (!base::IsCleanAbsolute(path)) return base::Fail("agent state path must be absolute and clean");
  std::string dir = base::Dir(path);
  if (base::Status s = base::MkdirAll(dir, 0700); !s) {
    return base::Fail(base::Wrap("create agent state directory", s.error()));
  }
  base::Result<struct stat> st = base::Lstat(dir);
  // The mode passed above matters only for directories that are created, so one that was already
  // there is checked here. No group or other bit may be set: 0700 passes, 0750 fails.
  if (!st || S_ISLNK(st->st_mode) || !S_ISDIR(st->st_mode) || (st->st_mode & 0077) != 0) {
    return base::Fail("agent state directory must be private and must not be a symlink");
  }
  Store store{std::string(path)};
  base::Result<State> state = store.Load();
  if (!state) return base::Fail(state.error());
  return OpenedState{std::move(store), std::move(*state)};
}

}  // namespace skelmir::agentstate
