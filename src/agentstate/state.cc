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
    w.Key("fingerprint");
    w.Uint(c.fingerprint);
    w.Key("fingerprint_bytes");
    w.Int(c.fingerprint_bytes);
  }
  if (c.modified_ns != 0) {
    w.Key("modified_ns");
    w.Int(c.modified_ns);
  }
  if (!c.files.empty()) {
    w.Key("files");
    w.BeginArray();
    for (const FileRead& f : c.files) {
      w.BeginObject();
      w.Key("device");
      w.Uint(f.device);
      w.Key("inode");
      w.Uint(f.inode);
      w.Key("fingerprint");
      w.Uint(f.fingerprint);
      w.Key("fingerprint_bytes");
      w.Int(f.fingerprint_bytes);
      w.Key("offset");
      w.Int(f.offset);
      if (f.followed) {
        w.Key("followed");
        w.Bool(true);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

base::Result<std::vector<FileRead>> DecodeFiles(const base::JsonValue& value) {
  auto elements = value.GetArray();
  if (!elements) return base::Fail(elements.error());
  std::vector<FileRead> files;
  for (const base::JsonValue& element : *elements) {
    FileRead f;
    base::Status s =
        base::ReadJsonObject(element, {
                                          {"device", base::JsonInto(&f.device)},
                                          {"inode", base::JsonInto(&f.inode)},
                                          {"fingerprint", base::JsonInto(&f.fingerprint)},
                                          {"fingerprint_bytes", base::JsonInto(&f.fingerprint_bytes)},
                                          {"offset", base::JsonInto(&f.offset)},
                                          {"followed", base::JsonInto(&f.followed)},
                                      });
    if (!s) return base::Fail(s.error());
    files.push_back(f);
  }
  return files;
}

}  // namespace

bool ValidCursor(const Cursor& c) {
  if (c.offset < 0 || (c.device == 0) != (c.inode == 0) || c.fingerprint_bytes < 0 ||
      c.fingerprint_bytes > kMaxFingerprintBytes || c.modified_ns < 0 ||
      c.files.size() > kMaxFilesRead + kMaxFilesFollowed) {
    return false;
  }
  size_t followed = 0;
  for (const FileRead& f : c.files) {
    if (f.device == 0 || f.inode == 0 || f.fingerprint_bytes < 0 ||
        f.fingerprint_bytes > kMaxFingerprintBytes || f.offset < 0) {
      return false;
    }
    if (f.followed) ++followed;
  }
  return followed <= kMaxFilesFollowed && c.files.size() - followed <= kMaxFilesRead;
}

bool ValidStreamId(std::string_view id) {
  if (id.empty() || id.size() > kMaxStreamIdLength) return false;
  for (char ch : id) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '.' || ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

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

std::string EncodeCursor(const Cursor& cursor) {
  std::string out;
  base::JsonWriter w(out);
  WriteCursor(w, cursor);
  return out;
}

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
                                      {"modified_ns", base::JsonInto(&c.modified_ns)},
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

base::Result<State> Store::Load() const {
  base::Result<struct stat> st = base::Lstat(path_);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return State{};
    return base::Fail(base::Wrap("inspect agent state", st.error()));
  }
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
  if (doc->trailing) return base::Fail("agent state contains trailing data");
  if (base::Status v = state.Validate(); !v) return base::Fail(v.error());
  return state;
}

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
    if (!w.status()) return w.status();
  }
  out.push_back('\n');

  std::string dir = base::Dir(path_);
  base::Result<base::TempFile> tmp = base::CreateTempFile(dir, ".state-");
  if (!tmp) return base::Fail(tmp.error());
  base::TempFileRemover cleanup(tmp->path);
  if (base::Status w = base::WriteSyncClose(std::move(tmp->fd), tmp->path, out, 0600); !w) {
    return base::Fail(base::Wrap("write agent state", w.error()));
  }
  base::Result<struct stat> dest = base::Lstat(path_);
  if (!dest) {
    if (!base::Is(dest.error(), base::ErrNotExist)) return base::Fail(dest.error());
  } else if (!S_ISREG(dest->st_mode)) {
    return base::Fail("agent state destination is not a regular file");
  }
  if (rename(tmp->path.c_str(), path_.c_str()) != 0) {
    return base::Fail(base::ErrnoError("rename", tmp->path, errno));
  }
  cleanup.Release();
  return base::FsyncDir(dir);
}

base::Result<OpenedState> Open(std::string_view path) {
  if (!base::IsCleanAbsolute(path)) return base::Fail("agent state path must be absolute and clean");
  std::string dir = base::Dir(path);
  if (base::Status s = base::MkdirAll(dir, 0700); !s) {
    return base::Fail(base::Wrap("create agent state directory", s.error()));
  }
  base::Result<struct stat> st = base::Lstat(dir);
  if (!st || S_ISLNK(st->st_mode) || !S_ISDIR(st->st_mode) || (st->st_mode & 0077) != 0) {
    return base::Fail("agent state directory must be private and must not be a symlink");
  }
  Store store{std::string(path)};
  base::Result<State> state = store.Load();
  if (!state) return base::Fail(state.error());
  return OpenedState{std::move(store), std::move(*state)};
}

}  // namespace skelmir::agentstate
