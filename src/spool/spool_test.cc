/*
 * Exercises the spool on real temporary directories, with times fixed around kNow. Valid files
 * come from the spool itself; broken or oversized ones are written straight into the tree, which
 * works because a listing looks at names and metadata and not at content. Most refusals are
 * matched by their exact message, which shows which check stopped the call.
 */
#include "spool/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/files.h"
#include "testutil/temp_dir.h"

namespace skelmir::spool {
namespace {

const base::Time kNow = base::Time::Date(2026, 3, 4, 6, 0, 0, 0);
const std::string kCheckpoint = "{\"device\":1,\"inode\":2,\"offset\":30,\"sequence\":7}";

// The result depends on the arguments alone, so equal arguments give equal batches and therefore
// the same file. The record's time lies 7 seconds before observed_at, and kNow lies 53 minutes 53
// seconds after it.
model::Batch MakeBatch(std::string stream, uint64_t sequence, std::string body = "hello") {
  model::Batch b;
  b.version = 1;
  b.source_id = "web-01";
  b.stream_id = std::move(stream);
  b.sequence = sequence;
  b.observed_at = base::Time::Date(2026, 3, 4, 5, 6, 7, 0);
  b.signal = "logs";
  model::Observation o;
  o.timestamp = base::Time::Date(2026, 3, 4, 5, 6, 0, 0);
  o.name = "caddy.http.request";
  o.body = std::move(body);
  o.attributes["status"] = "200";
  b.records.push_back(o);
  return b;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Gives a name that passes the listing's pattern, with 64 times the letter a in place of a real
// digest. A listing computes no digests, so such a file counts like a real one.
std::string FakeName(uint64_t seq) {
  char buf[32];
  snprintf(buf, sizeof buf, "%020llu", static_cast<unsigned long long>(seq));
  return std::string(buf) + "-" + std::string(64, 'a') + ".zst";
}

Spool OpenSpool(const testutil::ScopedTempDir& dir, int64_t quota = kMinQuotaBytes,
                base::Duration age = 72 * base::kHour) {
  auto s = Spool::Open(dir.Path("spool"), quota, age);
  EXPECT_TRUE(s) << s.error().message();
  return *s;
}

TEST(SpoolTest, PutReadAcknowledge) {
  testutil::ScopedTempDir dir;
  Spool spool = OpenSpool(dir);
  model::Batch batch = MakeBatch("caddy.access", 42);
  // The checkpoint has a space after its comma; it must come back without it, as the comparison
  // after the read shows.
  auto entry = spool.PutWithCheckpoint(batch, "{\"device\":1, \"inode\":2}", kNow);
  ASSERT_TRUE(entry) << entry.error().message();

  std::string name = base::Base(entry->path);
  EXPECT_TRUE(std::regex_match(name, std::regex("^[0-9]{20}-[0-9a-f]{64}\\.zst$"))) << name;
  EXPECT_TRUE(name.starts_with("00000000000000000042-"));
  EXPECT_EQ(base::Sha256Hex(ReadAll(entry->path)), entry->digest);
  // The digest starts at index 21, after 20 digits and the dash.
  EXPECT_EQ(name.substr(21, 64), entry->digest);
  struct stat st;
  ASSERT_EQ(stat(entry->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(base::Dir(entry->path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The envelope holds version, batch and the compacted checkpoint, in order.
  FILE* p = popen(("zstd -dcq " + entry->path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  pclose(p);
  if (!text.empty()) {  // zstd(1) may be missing on a build host
    EXPECT_TRUE(text.starts_with("{\"version\":1,\"batch\":{\"version\":1,")) << text;
    EXPECT_TRUE(text.ends_with(",\"checkpoint\":{\"device\":1,\"inode\":2}}")) << text;
  }

  auto read = spool.ReadWithCheckpoint(*entry);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->batch, batch);
  EXPECT_EQ(read->checkpoint, "{\"device\":1,\"inode\":2}");

  // The same batch again finds the identical file.
  auto again = spool.PutWithCheckpoint(batch, "{\"device\":1,\"inode\":2}", kNow.Add(base::kSecond));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, entry->path);
  EXPECT_EQ(again->digest, entry->digest);

  // A wrong digest must leave the file in place, or the correct acknowledgement after it would
  // fail for want of a file.
  auto wrong = spool.Acknowledge(*entry, std::string(64, '0'));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "acknowledgement digest does not match spool entry");
  ASSERT_TRUE(spool.Acknowledge(*entry, entry->digest));
  EXPECT_NE(access(entry->path.c_str(), F_OK), 0);
  auto listed = spool.List();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST(SpoolTest, EmptyCheckpointIsLeftOut) {
  testutil::ScopedTempDir dir;
  Spool spool = OpenSpool(dir);
  auto entry = spool.PutWithCheckpoint(MakeBatch("s", 1), "", kNow);
  ASSERT_TRUE(entry);
  auto read = spool.ReadWithCheckpoint(*entry);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->checkpoint, "");

  // 4097 spaces are one byte over the limit of 4096; the second text is short enough but isn't
  // valid JSON.
  for (const std::string& bad : {std::string(4097, ' '), std::string("{nope")}) {
    auto put = spool.PutWithCheckpoint(MakeBatch("s", 2), bad, kNow);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message(), "spool checkpoint is invalid");
  }
  // An invalid batch is refused by its own validation.
  model::Batch bad = MakeBatch("s", 3);
  bad.signal = "nope";
  EXPECT_FALSE(spool.PutWithCheckpoint(bad, "", kNow));
}

TEST(SpoolTest, ListOrderAndNames) {
  testutil::ScopedTempDir dir;
  Spool spool = OpenSpool(dir);
  for (const char* stream : {"b", "a"}) {
    // Stored in the reverse of the expected order, so the result can't come from the order of
    // creation.
    for (uint64_t seq : {10, 9}) ASSERT_TRUE(spool.PutWithCheckpoint(MakeBatch(stream, seq), "", kNow));
  }
  // Neither of these two names ends in .zst, so the listing passes over them instead of failing.
  WriteFile(dir.Path("spool/pending/a/notes.txt"), "x");
  WriteFile(dir.Path("spool/pending/a/.batch-123456"), "x");
  auto listed = spool.List();
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> got;
  for (const Entry& e : *listed) got.push_back(e.stream_id + "/" + std::to_string(e.sequence));
  // Sequence 9 comes before 10, as numbers do; as unpadded text, "10" would sort first.
  EXPECT_EQ(got, (std::vector<std::string>{"a/9", "a/10", "b/9", "b/10"}));

  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  // In turn: a dash at index 1 instead of 20, a second dash after the digest, and a valid name on
  // an empty file.
  const Case cases[] = {
      {"7-abc.zst", "x", "spool contains an invalid batch filename"},
      {"00000000000000000001-" + std::string(64, 'a') + "-x.zst", "x",
       "spool contains an invalid batch filename"},
      {FakeName(5), "", "spool batch exceeds compressed size limit"},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh spool, since one bad file fails the whole listing and would hide the
    // next.
    testutil::ScopedTempDir d2;
    Spool s2 = OpenSpool(d2);
    WriteFile(d2.Path("spool/pending/a/" + c.name), c.content);
    auto l = s2.List();
    ASSERT_FALSE(l) << c.name;
    EXPECT_EQ(l.error().message(), c.want) << c.name;
  }
  // The name lacks .zst, which shows that links are refused before the suffix is looked at.
  ASSERT_EQ(symlink("/etc/passwd", dir.Path("spool/pending/b/zz").c_str()), 0);
  auto linked = spool.List();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "spool contains a symlink");
}

TEST(SpoolTest, QuotaAndAgeBudgets) {
  // The size of the batch's file, measured in a spool of its own.
  model::Batch batch = MakeBatch("s", 1);
  int64_t size;
  {
    testutil::ScopedTempDir probe;
    auto e = OpenSpool(probe).PutWithCheckpoint(batch, "", kNow);
    ASSERT_TRUE(e);
    size = e->size;
  }
  // The planted file has 1048576 - size + extra bytes, so together with the new file the total is
  // 1048576 + extra: 0 fills the quota exactly, 1 exceeds it by a byte.
  for (int64_t extra : {0, 1}) {
    testutil::ScopedTempDir dir;
    Spool spool = OpenSpool(dir);
    WriteFile(dir.Path("spool/pending/other/" + FakeName(1)),
              std::string(kMinQuotaBytes - size + extra, 'x'));
    auto put = spool.PutWithCheckpoint(batch, "", kNow);
    if (extra == 0) {
      EXPECT_TRUE(put) << put.error().message();
    } else {
      ASSERT_FALSE(put);
      EXPECT_EQ(put.error().message(), "agent spool quota exhausted");
    }
  }
  // At 72 hours the age equals the limit and passes, as the spool's comparison is strict; one
  // second more is refused.
  for (base::Duration past : {72 * base::kHour, 72 * base::kHour + base::kSecond}) {
    testutil::ScopedTempDir dir;
    Spool spool = OpenSpool(dir);
    std::string old = dir.Path("spool/pending/other/" + FakeName(1));
    WriteFile(old, "x");
    base::Time then = kNow.Add(-past);
    // The spool takes a file's age from its modification time, the second element here; the first
    // is the access time.
    struct timespec times[2] = {{then.Unix(), 0}, {then.Unix(), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
    auto put = spool.PutWithCheckpoint(batch, "", kNow);
    if (past == 72 * base::kHour) {
      EXPECT_TRUE(put) << put.error().message();
    } else {
      ASSERT_FALSE(put);
      EXPECT_EQ(put.error().message(), "agent spool outage age budget exhausted");
    }
  }
}

TEST(SpoolTest, CorruptFilesAndEscapes) {
  testutil::ScopedTempDir dir;
  Spool spool = OpenSpool(dir);
  auto entry = spool.PutWithCheckpoint(MakeBatch("a", 3), kCheckpoint, kNow);
  ASSERT_TRUE(entry);

  // Moved into another stream's directory.
  Entry moved = *entry;
  moved.stream_id = "b";
  moved.path = dir.Path("spool/pending/b/") + base::Base(entry->path);
  std::filesystem::create_directories(dir.Path("spool/pending/b"));
  // An exact copy: the checksum matches and the content decodes, so only the stream "a" inside the
  // batch, against "b" in the entry, gives it away.
  std::filesystem::copy_file(entry->path, moved.path);
  auto r = spool.ReadWithCheckpoint(moved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "spool path does not match batch identity");

  // Escapes through "..".
  Entry escaped = *entry;
  // Cleaned, this path lies directly in the root, outside pending. No file is needed there,
  // because the path is refused before the disk is touched.
  escaped.path = dir.Path("spool/pending/../") + base::Base(entry->path);
  r = spool.ReadWithCheckpoint(escaped);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "spool entry escapes root");
  auto ack = spool.Acknowledge(escaped, escaped.digest);
  ASSERT_FALSE(ack);
  EXPECT_EQ(ack.error().message(), "spool acknowledgement path escapes root");

  // A flipped byte; a second put of the same batch no longer matches it.
  std::string bytes = ReadAll(entry->path);
  // Flips one bit. Length and file name stay as they were, so the change shows only in the
  // content.
  bytes[bytes.size() / 2] ^= 0x01;
  WriteFile(entry->path, bytes);
  r = spool.ReadWithCheckpoint(*entry);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "spool checksum mismatch");
  auto put = spool.PutWithCheckpoint(MakeBatch("a", 3), kCheckpoint, kNow);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "existing spool batch does not match content");

  // Bytes that match their digest but are no Zstandard frame.
  Entry garbage = *entry;
  // The entry's digest is set to the real hash below so that the checksum passes and the decoder
  // is reached; the digest part of the file name plays no role in a read.
  garbage.path = dir.Path("spool/pending/a/") + FakeName(4);
  WriteFile(garbage.path, "not zstd");
  garbage.digest = base::Sha256Hex("not zstd");
  r = spool.ReadWithCheckpoint(garbage);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid compressed spool batch");
}

TEST(SpoolTest, OpenChecks) {
  testutil::ScopedTempDir dir;
  struct Case {
    std::string root;
    int64_t quota;
    base::Duration age;
  };
  // Each row breaks one rule and keeps the others: a relative root, then quota and age just
  // outside their limits.
  const Case bad[] = {
      {"relative", kMinQuotaBytes, base::kHour},
      {dir.Path("x"), kMinQuotaBytes - 1, base::kHour},
      {dir.Path("x"), kMaxQuotaBytes + 1, base::kHour},
      {dir.Path("x"), kMinQuotaBytes, base::kHour - 1},
      {dir.Path("x"), kMinQuotaBytes, 72 * base::kHour + 1},
  };
  for (const Case& c : bad) {
    auto s = Spool::Open(c.root, c.quota, c.age);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "invalid spool configuration");
  }
  // Both values sit exactly on their upper limits, which are allowed.
  ASSERT_TRUE(Spool::Open(dir.Path("x"), kMaxQuotaBytes, 72 * base::kHour));
  ASSERT_EQ(mkdir(dir.Path("open").c_str(), 0755), 0);
  // The umask reduces the mode given to mkdir, so it is set again: under umask 0077 the directory
  // would end up 0700 and pass as private.
  chmod(dir.Path("open").c_str(), 0755);
  auto s = Spool::Open(dir.Path("open"), kMinQuotaBytes, base::kHour);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "spool root must be a private non-symlink directory");
}

}  // namespace
}  // namespace skelmir::spool
