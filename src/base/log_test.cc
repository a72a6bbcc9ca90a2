/*
 * Tests the logger through its replaceable sink and clock, so that lines can be compared exactly
 * without reading standard error. Time zone and default logger are process-wide state, which the
 * tests that change them put back.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace skelmir::base {
namespace {

// Sets TZ for the duration of a test and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_old_ = old != nullptr;
    // Copied, because the setenv below may invalidate the pointer getenv returned.
    if (had_old_) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ by itself, so the change is applied explicitly.
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_old_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Tells an unset TZ from one set to an empty string.
  bool had_old_ = false;
  std::string old_;
};

TEST(LogTest, PrefixIsLocalTime) {
  {
    ScopedTimeZone tz("UTC0");
    EXPECT_EQ(FormatLogPrefix(0), "1970/01/01 00:00:00 ");
    EXPECT_EQ(FormatLogPrefix(1136214245), "2006/01/02 15:04:05 ");
  }
  {
    // POSIX gives the offset to add to local time to reach UTC, hence the minus for east: 15:04:05
    // becomes 20:34:05.
    ScopedTimeZone tz("XST-5:30");  // five and a half hours east of UTC
    EXPECT_EQ(FormatLogPrefix(0), "1970/01/01 05:30:00 ");
    EXPECT_EQ(FormatLogPrefix(1136214245), "2006/01/02 20:34:05 ");
  }
  {
    ScopedTimeZone tz("YST8");  // eight hours west
    EXPECT_EQ(FormatLogPrefix(0), "1969/12/31 16:00:00 ");
  }
}

TEST(LogTest, LinesGetPrefixAndExactlyOneNewline) {
  ScopedTimeZone tz("UTC0");
  std::vector<std::string> lines;
  Logger logger([&](std::string_view line) { lines.emplace_back(line); });
  logger.SetTimeSource([] { return int64_t{1136214245}; });
  logger.Print("plain");
  logger.Print("ends with newline\n");
  logger.Print("");
  logger.Print("two\n\n");
  logger.Printf("skelmir %s unavailable: %d", "retention", 3);
  const std::vector<std::string> want = {
      "2006/01/02 15:04:05 plain\n",
      "2006/01/02 15:04:05 ends with newline\n",
      "2006/01/02 15:04:05 \n",
      "2006/01/02 15:04:05 two\n\n",
      "2006/01/02 15:04:05 skelmir retention unavailable: 3\n",
  };
  EXPECT_EQ(lines, want);
}

TEST(LogTest, ConcurrentCallsWriteWholeLines) {
  // Needs no mutex of its own, as the sink runs under the logger's lock.
  std::vector<std::string> lines;
  Logger logger([&](std::string_view line) { lines.emplace_back(line); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 200; ++i) logger.Printf("thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines.size(), 800u);
  for (const std::string& line : lines) {
    ASSERT_EQ(line.back(), '\n');
    // The first newline being the last byte shows that no two messages were joined in one line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_NE(line.find(" thread "), std::string::npos);
  }
}

TEST(LogTest, DefaultLoggerCanBeRedirected) {
  std::string got;
  DefaultLogger().SetSink([&](std::string_view line) { got.append(line); });
  Logf("hello %s", "world");
  Log("again");
  // The sink refers to the local string got, and the default logger outlives this test.
  DefaultLogger().SetSink(nullptr);
  EXPECT_NE(got.find(" hello world\n"), std::string::npos);
  EXPECT_NE(got.find(" again\n"), std::string::npos);
  // YYYY/MM/DD HH:MM:SS prefix.
  ASSERT_GE(got.size(), 20u);
  // The prefix is 20 characters long, so index 19 is its trailing space.
  EXPECT_EQ(got[4], '/');
  EXPECT_EQ(got[7], '/');
  EXPECT_EQ(got[10], ' ');
  EXPECT_EQ(got[13], ':');
  EXPECT_EQ(got[16], ':');
  EXPECT_EQ(got[19], ' ');
}

}  // namespace
}  // namespace skelmir::base
