/*
 * Checks how ConfigureObservedStreams replaces the set of observed streams. The fixture leaves a
 * store with one usable source, one revoked source, a policy for web-01/s and one ingested
 * segment. Each test then applies a new list and reads the policy table and the segment's mode
 * straight from the control database, so it sees what was stored and not just what the call
 * returned.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "storage/storage_testutil.h"
#include "storage/store.h"
#include "testutil/temp_dir.h"

namespace skelmir::storage {
namespace {

using base::Context;
using testing::LogBatch;
using testing::QueryControl;
using testing::TestNow;

class ObservedStreamPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::OpenStore(dir_.path());
    ASSERT_NE(store_, nullptr);
    const std::string credential = testing::AddSource(*store_, "web-01");
    testing::AddSource(*store_, "web-02");
    // Added and then revoked, web-02 stays a known source that can't be used, unlike "nobody" in
    // the first test, which was not added at all.
    ASSERT_TRUE(store_->RevokeSource(Context(), "web-02").has_value());
    // Configured before the ingest, so the segment starts in "observed" mode, the state the tests
    // compare against.
    ASSERT_TRUE(store_->ConfigureObservedStreams(Context(), {{"web-01", "s", "logs"}}).has_value());
    ASSERT_TRUE(
        store_->Ingest(Context(), credential, LogBatch("web-01", "s", 1), TestNow()).has_value());
  }

  std::vector<std::string> Policies() {
    return QueryControl(dir_.path(),
                        "SELECT source_id || '/' || stream_id FROM projection_stream_policies "
                        "ORDER BY 1");
  }
  std::vector<std::string> Modes() {
    return QueryControl(dir_.path(), "SELECT projection_mode FROM segments");
  }

  testutil::ScopedTempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(ObservedStreamPolicyTest, UnavailableSourcesAreSkippedWithALogLine) {
  std::vector<std::string> lines;
  base::DefaultLogger().SetSink([&](std::string_view line) { lines.emplace_back(line); });
  auto configured = store_->ConfigureObservedStreams(
      Context(), {{"web-02", "s", "logs"}, {"nobody", "s", "logs"}, {"web-01", "t", "logs"}});
  // Reset before the first assertion, because the sink refers to the local vector and a failing
  // ASSERT returns from the test at once.
  base::DefaultLogger().SetSink(nullptr);
  ASSERT_TRUE(configured.has_value()) << configured.error().message();
  // The new list replaces the old one: web-01/s is gone, so its segment turns from "observed" to
  // "eager".
  EXPECT_EQ(Policies(), std::vector<std::string>{"web-01/t"});
  EXPECT_EQ(Modes(), std::vector<std::string>{"eager"});
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.ends_with(" skelmir observed stream source unavailable\n")) << line;
  }
}

TEST_F(ObservedStreamPolicyTest, FailureInsideTheUpdateChangesNothing) {
  // The first entry is applied before the second one fails: the whole update
  // rolls back, keeping the old policy and the segment's mode.
  QueryControl(dir_.path(),
               "CREATE TRIGGER refuse_boom BEFORE INSERT ON projection_stream_policies "
               "WHEN NEW.stream_id='boom' BEGIN SELECT RAISE(ABORT,'refused'); END");
  auto failed = store_->ConfigureObservedStreams(
      Context(), {{"web-01", "a", "logs"}, {"web-01", "boom", "logs"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "store observed stream policy");
  EXPECT_EQ(Policies(), std::vector<std::string>{"web-01/s"});
  EXPECT_EQ(Modes(), std::vector<std::string>{"observed"});
}

}  // namespace
}  // namespace skelmir::storage
