/*
 * Stores batches as compressed files, with the directory tree as the only record of what is
 * pending. A put builds the JSON envelope, compresses it, walks the tree to test the age and quota
 * budgets, and names the file by the hash of its compressed bytes. Listing works from names and
 * file metadata without opening a batch. Reading checks the content from the outside in: checksum,
 * frame, envelope, then identity. Acknowledging comes last, since it deletes the file.
 */
#include "spool/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_first.h"
#include "base/json_writer.h"
#include "base/numbers.h"
#include "base/temp_file.h"
#include "model/canonical.h"
#include "model/decode.h"

namespace skelmir::spool {
namespace {

constexpr base::Duration kMinAge = base::kHour;
constexpr base::Duration kMaxAge = 72 * base::kHour;
// 64 MiB decoder window: the memory limit of decompression.
constexpr int kMaxWindowLog = 26;

base::Time ModTime(const struct stat& st) {
  return base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// True when the cleaned `path` lies strictly below `dir` + "/".
bool Below(std::string_view path, std::string_view dir) {
  // Cleaning comes first because ".." would pass a plain prefix test: /s/pending/../x becomes
  // /s/x. The slash ending the prefix keeps out a sibling such as /s/pending2/x.
  std::string cleaned = base::Clean(path);
  std::string prefix = std::string(dir) + "/";
  return cleaned.size() > prefix.size() && cleaned.starts_with(prefix);
}

base::Result<std::string> Compress(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), ZSTD_CLEVEL_DEFAULT);
  if (ZSTD_isError(n)) return base::Fail(std::string("zstd compress: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Decodes in steps because the output size isn't known beforehand, and stops once the text passes
// kMaxFileBytes, so a small file that expands enormously can't exhaust memory.
base::Result<std::string> Decompress(std::string_view data) {
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return base::Fail("create zstd decoder");
  if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kMaxWindowLog))) {
    return base::Fail("create zstd decoder");
  }
  const base::Error invalid = base::Error::New("invalid compressed spool batch");
  std::string out;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  // Starts non-zero so that empty input still enters the loop and is refused there. Afterwards it
  // is 0 once a frame is complete and flushed.
  size_t last = 1;
  while (in.pos < in.size || last != 0) {
    size_t old = out.size();
    // The room reaches one byte past the limit so that overflow shows: with 67108864 bytes held,
    // room is 1, and one more byte makes 67108865, which fails below.
    size_t room = std::min<size_t>(ZSTD_DStreamOutSize(), kMaxFileBytes + 1 - old);
    if (room == 0) return base::Fail(invalid);
    out.resize(old + room);
    ZSTD_outBuffer o{out.data() + old, room, 0};
    size_t before_in = in.pos;
    last = ZSTD_decompressStream(dctx.get(), &o, &in);
    out.resize(old + o.pos);
    if (ZSTD_isError(last)) return base::Fail(invalid);
    if (out.size() > kMaxFileBytes) return base::Fail(invalid);
    // Input used up but the frame unfinished: the file was cut short.
    if (in.pos == in.size && last != 0 && o.pos == 0 && before_in == in.pos) {
      return base::Fail(invalid);
    }
  }
  return out;
}

// Walks `dir` in lexical order without following links, appending entries.
base::Status Walk(const std::string& dir, std::vector<Entry>& out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::ErrnoError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno.
  int read_err = errno;
  closedir(d);
  if (read_err != 0) return base::Fail(base::ErrnoError("read", dir, read_err));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    base::Result<struct stat> st = base::Lstat(path);
    if (!st) return base::Fail(st.error());
    // Tested before the suffix, so a link fails the walk whatever its name. Lstat describes the
    // link itself, not its target.
    if (S_ISLNK(st->st_mode)) return base::Fail("spool contains a symlink");
    if (S_ISDIR(st->st_mode)) {
      if (base::Status s = Walk(path, out); !s) return s;
      continue;
    }
    // Other names, such as temporary files left by an unfinished put, are passed over and so don't
    // count towards age or quota.
    if (!name.ends_with(".zst")) continue;
    if (!S_ISREG(st->st_mode)) return base::Fail("spool batch is not a regular file");
    std::string_view stem = std::string_view(name).substr(0, name.size() - 4);
    // A valid stem has 85 characters: 20 digits, the only dash at index 20, and 64 of digest. In
    // "7-abc" the dash is at index 1, which fails the whole walk.
    size_t dash = stem.find('-');
    if (dash == std::string_view::npos || stem.find('-', dash + 1) != std::string_view::npos ||
        dash != 20 || stem.size() - dash - 1 != 64) {
      return base::Fail("spool contains an invalid batch filename");
    }
    base::Result<uint64_t> seq = base::ParseUint64(stem.substr(0, 20));
    if (!seq) return base::Fail(seq.error());
    if (st->st_size <= 0 || st->st_size > static_cast<off_t>(kMaxFileBytes)) {
      return base::Fail("spool batch exceeds compressed size limit");
    }
    // The digest is taken from the name and isn't compared with the content here;
    // ReadWithCheckpoint does that. The stream ID is the name of the containing directory.
    out.push_back(Entry{.path = path,
                        .digest = std::string(stem.substr(21)),
                        .stream_id = base::Base(dir),
                        .sequence = *seq,
                        .size = st->st_size,
                        .mod_time = ModTime(*st)});
  }
  return base::Ok();
}

}  // namespace

base::Status SyncDir(std::string_view dir) { return base::FsyncDir(dir); }

std::string Spool::PendingDir() const { return root_ + "/pending"; }

base::Result<Spool> Spool::Open(std::string root, int64_t quota_bytes, base::Duration max_age) {
  if (!base::IsCleanAbsolute(root) || quota_bytes < kMinQuotaBytes ||
      quota_bytes > kMaxQuotaBytes || max_age < kMinAge || max_age > kMaxAge) {
    return base::Fail("invalid spool configuration");
  }
  Spool spool(std::move(root), quota_bytes, max_age);
  if (base::Status s = base::MkdirAll(spool.PendingDir(), 0700); !s) {
    return base::Fail(base::Wrap("create spool", s.error()));
  }
  // The root may have existed already with a mode of its own, so it is examined here. Mode 0755 &
  // 0077 leaves 0055 and is refused; 0700 leaves 0.
  base::Result<struct stat> st = base::Lstat(spool.root_);
  if (!st || !S_ISDIR(st->st_mode) || (st->st_mode & 0077) != 0) {
    return base::Fail("spool root must be a private non-symlink directory");
  }
  return spool;
}

base::Result<std::vector<Entry>> Spool::List() const {
  std::vector<Entry> entries;
  if (base::Status s = Walk(PendingDir(), entries); !s) return base::Fail(s.error());
  // Two files with the same stream and sequence but different digests compare equal; the stable
  // sort then keeps them in the walk's order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.stream_id != b.stream_id) return a.stream_id < b.stream_id;
    return a.sequence < b.sequence;
  });
  return entries;
}

base::Result<Entry> Spool::PutWithCheckpoint(const model::Batch& batch,
                                             std::string_view checkpoint, base::Time now) const {
  if (base::Status v = batch.Validate(now); !v) return base::Fail(v.error());
  // The identifier rule lets "." and ".." through; as directory names they
  // would put the file outside pending/, where it is never delivered.
  if (batch.stream_id == "." || batch.stream_id == "..") {
    return base::Fail("spool stream directory is invalid");
  }
  if (checkpoint.size() > kMaxCheckpointBytes ||
      (!checkpoint.empty() && !base::JsonDocument::Parse(checkpoint))) {
    return base::Fail("spool checkpoint is invalid");
  }
  // The envelope's member order is fixed, because the digest, and with it the file name, is
  // computed from the compressed form of this exact text.
  std::string envelope = "{\"version\":1,\"batch\":";
  if (base::Status s = model::AppendBatchJSON(envelope, batch); !s) return base::Fail(s.error());
  if (!checkpoint.empty()) {
    envelope += ",\"checkpoint\":";
    // Compacting drops the caller's spacing, so checkpoints that differ only in whitespace lead to
    // the same file.
    std::string compact;
    base::JsonWriter cw(compact);
    cw.RawValue(checkpoint);
    if (!cw.status()) return base::Fail(cw.status().error());
    envelope += compact;
  }
  envelope += '}';
  if (envelope.size() > kMaxFileBytes) return base::Fail("spool batch exceeds encoded size limit");
  base::Result<std::string> compressed = Compress(envelope);
  if (!compressed) return base::Fail(compressed.error());

  base::Result<std::vector<Entry>> entries = List();
  if (!entries) return base::Fail(entries.error());
  int64_t used = 0;
  for (const Entry& e : *entries) {
    // One file older than the limit blocks new puts until it is gone; a file exactly max_age_ old
    // still passes.
    if (now.Sub(e.mod_time) > max_age_) {
      return base::Fail("agent spool outage age budget exhausted");
    }
    used += e.size;
  }
  // Filling the quota exactly is allowed: with a quota of 1048576 and 1048000 used, 576 compressed
  // bytes fit and 577 don't.
  if (used + static_cast<int64_t>(compressed->size()) > quota_) {
    return base::Fail("agent spool quota exhausted");
  }

  std::string digest = base::Sha256Hex(*compressed);
  std::string dir = PendingDir() + "/" + batch.stream_id;
  if (base::Status s = base::MkdirAll(dir, 0700); !s) return base::Fail(s.error());
  // Twenty digits and the closing zero byte. Sequence 42 becomes 00000000000000000042, and the
  // padding makes name order match numeric order.
  char seq[21];
  snprintf(seq, sizeof seq, "%020llu", static_cast<unsigned long long>(batch.sequence));
  std::string path = dir + "/" + seq + "-" + digest + ".zst";
  Entry entry{.path = path,
              .digest = digest,
              .stream_id = batch.stream_id,
              .sequence = batch.sequence,
              .size = static_cast<int64_t>(compressed->size()),
              .mod_time = now};

  // The name contains the digest, but the bytes are compared too, because the file may have been
  // damaged since. The entry returned carries the file's own time, so its age keeps counting from
  // the first put.
  base::Result<struct stat> st = base::Lstat(path);
  if (st) {
    if (!S_ISREG(st->st_mode)) return base::Fail("existing spool batch is not a regular file");
    base::Result<std::string> existing = base::ReadFileBounded(path, kMaxFileBytes);
    if (!existing || *existing != *compressed) {
      return base::Fail("existing spool batch does not match content");
    }
    entry.size = st->st_size;
    entry.mod_time = ModTime(*st);
    return entry;
  }
  if (!base::Is(st.error(), base::ErrNotExist)) return base::Fail(st.error());

  // The temporary file lies in the target directory so that the rename stays within one file
  // system and happens in one step; a listing never meets a half-written batch under its final
  // name.
  base::Result<base::TempFile> tmp = base::CreateTempFile(dir, ".batch-");
  if (!tmp) return base::Fail(tmp.error());
  // Deletes the temporary file on the early returns below; released once the rename has used up
  // its path.
  base::TempFileRemover cleanup(tmp->path);
  if (base::Status s = base::WriteSyncClose(std::move(tmp->fd), tmp->path, *compressed, 0600); !s) {
    return base::Fail(s.error());
  }
  if (rename(tmp->path.c_str(), path.c_str()) != 0) {
    return base::Fail(base::ErrnoError("rename", tmp->path, errno));
  }
  cleanup.Release();
  // Flushes the new name itself. On failure an error is returned although the file is already in
  // place.
  if (base::Status s = SyncDir(dir); !s) return base::Fail(s.error());
  return entry;
}

base::Result<ReadResult> Spool::ReadWithCheckpoint(const Entry& entry) const {
  if (!Below(entry.path, PendingDir())) return base::Fail("spool entry escapes root");
  std::string path = base::Clean(entry.path);
  base::Result<struct stat> st = base::Lstat(path);
  if (!st) return base::Fail(st.error());
  if (!S_ISREG(st->st_mode) || st->st_size < 1 ||
      st->st_size > static_cast<off_t>(kMaxFileBytes)) {
    return base::Fail("spool batch is outside compressed size limit");
  }
  base::Result<std::string> bytes = base::ReadFileBounded(path, kMaxFileBytes);
  if (!bytes) return base::Fail(bytes.error());
  // The checksum covers the compressed bytes, so damage is found before they reach the decoder.
  if (base::Sha256Hex(*bytes) != entry.digest) return base::Fail("spool checksum mismatch");
  base::Result<std::string> json = Decompress(*bytes);
  if (!json) return base::Fail(json.error());

  // The envelope is read first and its parse released before the batch is
  // parsed: the two parses at once were the agent's largest allocation.
  int64_t version = 0;
  std::optional<std::string> batch_json;
  std::string checkpoint;
  bool trailing = false;
  {
    base::Result<base::FirstJsonValue> doc = base::ParseFirstJsonValue(*json);
    if (!doc) return base::Fail(doc.error());
    base::Status s = base::ReadJsonObject(
        doc->doc.root(), {
                             {"version", base::JsonInto(&version)},
                             {"batch",
                              [&](const base::JsonValue& v) -> base::Status {
                                batch_json = v.ToCompactJson();
                                return base::Ok();
                              }},
                             {"checkpoint",
                              [&](const base::JsonValue& v) -> base::Status {
                                checkpoint = v.ToCompactJson();
                                return base::Ok();
                              }},
                         });
    if (!s) return base::Fail(s.error());
    trailing = doc->trailing;
  }
  *json = std::string();
  *bytes = std::string();
  std::optional<model::Batch> batch;
  if (batch_json) {
    base::Result<model::Batch> b = model::DecodeBatch(*batch_json, model::UnknownMembers::kRefuse);
    if (!b) return base::Fail(b.error());
    batch = std::move(*b);
    batch_json.reset();
  }
  if (trailing) return base::Fail("spool batch has trailing JSON");
  // version keeps its initial 0 when the envelope has no such member, so that case is refused too.
  if (version != 1 || checkpoint.size() > kMaxCheckpointBytes) {
    return base::Fail("spool envelope is invalid");
  }
  model::Batch out = batch ? std::move(*batch) : model::Batch{};
  // Directory and file name must agree with the batch inside. A file copied into another stream's
  // directory passes the checksum but fails here.
  if (out.stream_id != entry.stream_id || out.sequence != entry.sequence) {
    return base::Fail("spool path does not match batch identity");
  }
  return ReadResult{std::move(out), std::move(checkpoint)};
}

base::Status Spool::Acknowledge(const Entry& entry, std::string_view digest) const {
  if (digest != entry.digest) {
    return base::Fail("acknowledgement digest does not match spool entry");
  }
  if (!Below(entry.path, PendingDir())) {
    return base::Fail("spool acknowledgement path escapes root");
  }
  std::string path = base::Clean(entry.path);
  // Acknowledging the same entry a second time fails here, since the file is gone.
  base::Result<struct stat> st = base::Lstat(path);
  if (!st) return base::Fail(st.error());
  if (!S_ISREG(st->st_mode)) return base::Fail("spool acknowledgement target is not a regular file");
  if (unlink(path.c_str()) != 0) return base::Fail(base::ErrnoError("remove", path, errno));
  // Without the flush, a crash could bring the removed file back, and it would be listed again.
  return SyncDir(base::Dir(path));
}

}  // namespace skelmir::spool
