/*
 * Supplies fixed scopes and batches, plain file helpers and the fixture behind the store tests.
 * SetUp opens a store in a temporary directory; tests then fill it either through MustCommit,
 * which takes the normal commit path, or through PlaceSegment, which writes a segment file
 * directly.
 */
#include "segment/segment_testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "base/duration.h"
#include "segment/private_tree.h"
#include "segment/zstd_codec.h"

namespace skelmir::segment::testing {

model::Scope TestScope() { return {"org-1", "proj-1", "env-1", "svc-1"}; }

model::Batch TestBatch(uint64_t sequence, std::string source, std::string stream) {
  model::Batch b;
  b.version = 1;
  b.source_id = std::move(source);
  b.stream_id = std::move(stream);
  b.sequence = sequence;
  b.observed_at = base::Time::Date(2026, 3, 4, 5, 6, 7, 250 * base::kMillisecond);
  b.signal = "logs";
  model::Observation o;
  o.timestamp = base::Time::Date(2026, 3, 4, 5, 6, 7, 0, 120);
  o.name = "caddy.http.request";
  // The sequence is repeated in an attribute, so batches with different sequences also differ in
  // their records.
  o.attributes = {{"status", "200"}, {"seq", std::to_string(sequence)}};
  b.records.push_back(o);
  return b;
}

void WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // The mode given to open is reduced by the umask; fchmod sets exactly the one the test asked
  // for.
  ASSERT_EQ(::fchmod(fd, mode), 0);
  ::close(fd);
}

// A file that cannot be opened reads as an empty string, so use Exists to tell it from an empty
// file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// Names come in the order the system returns them, unsorted, and a directory that cannot be opened
// gives an empty list.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

void StoreTest::SetUp() {
  root_ = temp_.Path("data");
  auto store = Store::New(root_);
  ASSERT_TRUE(store) << store.error().message();
  store_.emplace(std::move(*store));
}

Committed StoreTest::MustCommit(uint64_t sequence) {
  auto committed = store().Commit(TestScope(), TestBatch(sequence));
  EXPECT_TRUE(committed) << committed.error().message();
  // A failed commit is recorded as a test failure, but the caller carries on with an empty
  // Committed.
  return committed ? *committed : Committed{};
}

// Bypasses Commit, so a test can store JSON that a commit would not produce.
std::pair<std::string, std::string> StoreTest::PlaceSegment(uint64_t sequence,
                                                            std::string_view json) {
  const std::string dir = root_ + "/raw/org-1/web-01/caddy.access";
  EXPECT_TRUE(internal::EnsurePrivateDirectoryChain(root_, dir));
  auto frame = internal::Compress(json);
  EXPECT_TRUE(frame);
  // The digest covers the compressed frame, the bytes on disk, not the JSON.
  const std::string digest = base::Sha256Hex(*frame);
  const std::string path = dir + "/" + SegmentFileName(sequence, digest);
  WriteFile(path, *frame);
  return {path, digest};
}

}  // namespace skelmir::segment::testing
