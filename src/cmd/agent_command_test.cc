// The agent commands as a user runs them: the built executable against
// temporary configuration, credential and spool files.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/commands_testutil.h"

namespace skelmir::cmd {
namespace {

// Each test builds its own temporary directory with a configuration, a credential and a two-line
// source log, then runs the built executable on them. The configured server cannot be reached, so
// results are judged by what stays behind: the failure line, the files in the spool and their
// modes. Most tests use Run, which waits for the process to exit; the loop test spawns the agent
// itself, because it has to signal the process while it is running. The spool outlives each
// process, which lets a test compare one run with the next.
class AgentCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing listens on port 1: every delivery fails as transport.
    config_ = WritePrivate("agent.json",
                           R"({"schema":1,"server_url":"https://127.0.0.1:1",)"
                           R"("credential_file":")" + dir_.Path("agent.credential") + R"(",)"
                           R"("spool_dir":")" + dir_.Path("spool") + R"(",)"
                           R"("state_file":")" + dir_.Path("spool/state.json") + R"(",)"
                           R"("max_spool_bytes":1048576,"max_spool_age":"24h","batch_records":500,)"
                           R"("flush_interval":"100ms","sources":[{"kind":"requestlog_jsonl",)"
                           R"("path":")" + dir_.Path("app.log") + R"(","stream_id":"app"}]})" "\n");
    // The credential is put together at run time from a prefix, a source name and 64 letters, and
    // written privately like the configuration that points to it.
    WritePrivate("agent.credential",
                 R"({"credential":"skl1.web-01.)" + std::string(64, 'a') + "\"}\n");
    // Two records are far below batch_records (500), so they fit into one batch. That is why the
    // tests expect exactly one spool file.
    std::ofstream(dir_.Path("app.log")) << "{\"request_id\":\"r1\"}\n{\"request_id\":\"r2\"}\n";
  }
  std::string WritePrivate(const std::string& name, const std::string& text) {
    std::string path = dir_.Path(name);
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the mode is narrowed and the path is handed out.
    std::ofstream(path) << text;
    chmod(path.c_str(), 0600);
    return path;
  }
  // The captured standard streams go into the test's own directory. A second call overwrites those
  // files, but an earlier Outcome keeps its own copies of the text.
  Outcome Run(std::vector<std::string> args) {
    return RunSkelmir(dir_.Path(""), args);
  }
  size_t SpoolFiles() {
    size_t n = 0;
    std::error_code ec;
    // With the error_code overload, a pending directory that does not exist gives the end
    // iterator, so the count is 0 and nothing is thrown.
    for (auto it = std::filesystem::recursive_directory_iterator(dir_.Path("spool/pending"), ec);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      n += it->path().extension() == ".zst";
    }
    return n;
  }
  testutil::ScopedTempDir dir_;
  std::string config_;
};

TEST_F(AgentCommandTest, RefusesStrayArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // In the first case the flag stands before "enroll", so that word counts as a stray argument and
  // does not select the subcommand. No case names a configuration.
  const Case cases[] = {
      {{"agent", "-once", "enroll"}, "agent accepts no positional arguments"},
      {{"agent", "other"}, "agent accepts no positional arguments"},
      {{"agent", "enroll", "x"}, "agent enroll accepts no positional arguments"},
      {{"agent", "-systemd-credentials", "-development-allow-nonroot-config"},
       "systemd-credentials and development-allow-nonroot-config are mutually exclusive"},
  };
  for (const Case& c : cases) EXPECT_EQ(Failure(Run(c.args)), c.want);
}

TEST_F(AgentCommandTest, OnceWithTheServerDownKeepsTheSpool) {
  Outcome o = Run({"agent", "-once", "-config=" + config_, "-development-allow-nonroot-config"});
  std::string failure = Failure(o);
  // Only the start is compared, because the text in parentheses describes the transport error.
  EXPECT_TRUE(failure.starts_with("deliver stream app sequence 1: ingestion request failed (")) << failure;
  EXPECT_EQ(SpoolFiles(), 1u);
  // The batch was spooled before the cursor moved, and is not made twice.
  Run({"agent", "-once", "-config=" + config_, "-development-allow-nonroot-config"});
  EXPECT_EQ(SpoolFiles(), 1u);
  EXPECT_EQ(ModeOf(dir_.Path("spool/state.json")), 0600u);
}

TEST_F(AgentCommandTest, LoopLogsFailedCyclesAndStopsOnTerm) {
  // SpawnSkelmir returns without waiting, so this test must send the signal and reap the process
  // itself.
  pid_t pid = SpawnSkelmir({"agent", "-config=" + config_, "-development-allow-nonroot-config"},
                           "/dev/null", dir_.Path("loop.out"), dir_.Path("loop.err"), {});
  ASSERT_GT(pid, 0);
  // Stop it once it has logged two failing cycles (its signal handling is
  // in place by then), however slowly it started.
  auto cycles_logged = [&] {
    std::string err = ReadFile(dir_.Path("loop.err"));
    size_t cycles = 0;
    // The file is read afresh on each call and the search resumes one character past the last hit,
    // so each logged line counts once.
    for (size_t at = err.find("skelmir agent cycle: "); at != std::string::npos;
         at = err.find("skelmir agent cycle: ", at + 1)) {
      ++cycles;
    }
    return cycles;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // If the deadline passes, the loop simply ends; the count check after the exit then fails and
  // prints the log.
  while (cycles_logged() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A process killed by the default action of SIGTERM would fail here. A normal exit with status 0
  // shows that the agent handled the signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(cycles_logged(), 2u) << ReadFile(dir_.Path("loop.err"));
  // Several cycles ran over the same two records, yet there is still one batch.
  EXPECT_EQ(SpoolFiles(), 1u);
}

TEST_F(AgentCommandTest, EnrollNeedsAToken) {
  // Without a token file nothing reaches the server and nothing is written.
  std::string failure =
      Failure(Run({"agent", "enroll", "-config=" + config_, "-development-allow-nonroot-config"}));
  EXPECT_FALSE(failure.empty());
  WritePrivate("token.json", R"({"enrollment_token":"skle1.)" + std::string(64, 'b') + "\"}\n");
  // With a token present the command gets as far as the request, which fails at the closed port.
  failure = Failure(Run({"agent", "enroll", "-config=" + config_,
                         "-enrollment-file=" + dir_.Path("token.json"),
                         "-development-allow-nonroot-config"}));
  EXPECT_EQ(failure, "enrollment request failed");
}

}  // namespace
}  // namespace skelmir::cmd
