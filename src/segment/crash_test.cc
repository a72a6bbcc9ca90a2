/*
 * Kills a child process in the middle of a stream of commits and then inspects the same store from
 * the parent. Three rounds run with growing delays, and each ends with temporaries removed, so the
 * next starts from whole segments only.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "segment/segment_testutil.h"
#include "segment/store.h"

namespace skelmir::segment {
namespace {

using testing::ListDir;
using testing::StoreTest;
using testing::TestBatch;
using testing::TestScope;

// A process killed while it commits leaves only whole, readable segments and
// temporary files that the walk ignores and a later start removes.
TEST_F(StoreTest, KilledCommitLeavesOnlyWholeSegments) {
  model::Batch batch = TestBatch(1);
  batch.records[0].body = std::string(4000, 'x');
  // 200 copies of a 4000-byte body make 800,000 bytes per batch, which widens the window for the
  // kill to land inside a commit.
  batch.records.resize(200, batch.records[0]);
  for (int round = 0; round < 3; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Rounds start at 1, 1000001 and 2000001, so a later child does not reuse sequences
      // committed by an earlier one.
      for (uint64_t seq = 1 + round * 1000000;; ++seq) {
        model::Batch b = batch;
        b.sequence = seq;
        b.records[0].attributes["round"] = std::to_string(round);
        // _exit skips the exit handlers and buffered output inherited from the parent. A failed
        // commit then shows up as a normal exit, which the WIFSIGNALED check catches.
        if (!store().Commit(TestScope(), b)) ::_exit(2);
      }
    }
    ::usleep(30000 + round * 20000);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << status;

    auto entries = store().List();
    ASSERT_TRUE(entries) << entries.error().message();
    for (const Entry& e : *entries) {
      EXPECT_EQ(e.batch.records.size(), batch.records.size());
    }
    size_t segments = 0;
    int64_t temporaries = 0;
    for (const std::string& name : ListDir(root() + "/raw/org-1/web-01/caddy.access")) {
      if (name.ends_with(".zst")) {
        ++segments;
      } else {
        EXPECT_EQ(name.rfind(".segment-", 0), 0u) << name;
        ++temporaries;
      }
    }
    // Each file with the final suffix must be listed, so none was left half written.
    EXPECT_EQ(segments, entries->size());
    auto removed = store().RemoveTemporaries();
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(*removed, temporaries);
    EXPECT_EQ(ListDir(root() + "/raw/org-1/web-01/caddy.access").size(), segments);
  }
}

}  // namespace
}  // namespace skelmir::segment
