// An ingesting and projecting process killed at random points never loses
// an acknowledged batch: after recovery every batch has its raw file, its
// catalogue row and its projected rows, each exactly once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>

#include "segment/store.h"
#include "storage/projection_testutil.h"
#include "storage/storage_testutil.h"
#include "storage/store.h"
#include "testutil/temp_dir.h"

namespace skelmir::storage {
namespace {

using testing::LogBatch;
using testing::QueryControl;
using testing::TestNow;

// The child: opens the store and ingests `first`, `first`+1, ... writing each
// acknowledged sequence to `out` after its acknowledgement and projecting
// after every second one, until killed.
[[noreturn]] void IngestUntilKilled(const std::string& root, const std::string& credential,
                                    uint64_t first, int out) {
  auto store = Store::Open(root);
  if (!store) ::_exit(2);
  for (uint64_t sequence = first; sequence < first + 10000; ++sequence) {
    auto ack = (*store)->Ingest(base::Context(), credential, LogBatch("web-01", "s", sequence, 3),
                                TestNow());
    if (!ack) ::_exit(3);
    const std::string line = std::to_string(ack->sequence) + "\n";
    if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
    if (sequence % 2 == 0 && (*store)->ProjectPending(base::Context()).error) ::_exit(5);
  }
  ::_exit(0);
}

TEST(CrashTest, AcknowledgedBatchesSurviveRandomKills) {
  testutil::ScopedTempDir dir;
  std::string credential;
  {
    auto store = testing::OpenStore(dir.path());
    ASSERT_NE(store, nullptr);
    credential = testing::AddSource(*store, "web-01");
  }
  // Each round waits for a random number of acknowledgements (none: the kill
  // may land in start-up), then a random moment more, and kills the child.
  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> acks_before_kill(0, 4);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  std::set<uint64_t> acknowledged;
  uint64_t next = 1;
  constexpr int kKills = 20;
  for (int round = 0; round < kKills; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      IngestUntilKilled(dir.path(), credential, next, fds[1]);
    }
    ::close(fds[1]);
    std::string acks;
    char buf[4096];
    const int wanted = acks_before_kill(random);
    while (std::count(acks.begin(), acks.end(), '\n') < wanted) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;  // the child failed; its status tells
      acks.append(buf, n);
    }
    ::usleep(delay_us(random));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) acks.append(buf, n);
    ::close(fds[0]);
    std::istringstream lines(acks);
    for (uint64_t s; lines >> s;) acknowledged.insert(s);

    // After the restart and recovery: every acknowledged batch is catalogued
    // with its file, the catalogue holds each sequence once and 1..head
    // without a hole, every raw file is catalogued, the watermark is the
    // head, and each catalogued batch is projected once.
    auto store = testing::OpenStore(dir.path());
    ASSERT_NE(store, nullptr);
    auto recovered = store->Recover(base::Context());
    ASSERT_TRUE(recovered.has_value()) << recovered.error().message();
    // Start-up also removes what a kill inside a segment commit left.
    ASSERT_TRUE(store->RemoveStaleSegmentTemporaries().has_value());
    auto segments = segment::Store::New(dir.path());
    ASSERT_TRUE(segments.has_value());
    std::set<uint64_t> catalogued;
    for (const std::string& row :
         QueryControl(dir.path(), "SELECT sequence, path, digest FROM segments")) {
      std::istringstream fields(row);
      std::string sequence, path, digest;
      std::getline(fields, sequence, '|');
      std::getline(fields, path, '|');
      std::getline(fields, digest, '|');
      ASSERT_TRUE(catalogued.insert(std::stoull(sequence)).second) << "catalogued twice";
      auto batch = segments->Read(path, digest);
      ASSERT_TRUE(batch.has_value()) << row << ": " << batch.error().message();
      EXPECT_EQ(batch->sequence, std::stoull(sequence));
    }
    for (uint64_t s : acknowledged) EXPECT_TRUE(catalogued.contains(s)) << "lost " << s;
    const uint64_t head = catalogued.empty() ? 0 : *catalogued.rbegin();
    EXPECT_EQ(catalogued.size(), head);
    if (head > 0) {
      EXPECT_EQ(QueryControl(dir.path(), "SELECT last_sequence FROM streams"),
                std::vector<std::string>{std::to_string(head)});
    }
    EXPECT_EQ(testing::RawFiles(dir.path()).size(), catalogued.size());
    EXPECT_EQ(QueryControl(dir.path(), "SELECT COUNT(*) FROM segments WHERE projected_at IS NULL"),
              std::vector<std::string>{"0"});
    if (head > 0) {
      const auto rows = testing::QueryProjection(
          dir.path(), "org-1",
          "SELECT COUNT(*),COUNT(DISTINCT sequence),MIN(sequence),MAX(sequence) FROM "
          "observations");
      EXPECT_EQ(rows,
                std::vector<std::string>{std::to_string(3 * head) + "|" + std::to_string(head) +
                                         "|1|" + std::to_string(head)});
    }
    next = head + 1;
  }
  // The kills landed during ingestion, not only during start-up.
  EXPECT_GT(acknowledged.size(), static_cast<size_t>(kKills));
}

}  // namespace
}  // namespace skelmir::storage
