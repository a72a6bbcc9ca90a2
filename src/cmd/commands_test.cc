// The commands as an operator runs them: the built executable, spawned
// against temporary configuration files and data directories.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cmd/commands_testutil.h"
#include "config/config_testutil.h"
#include "base/clock.h"
#include "base/context.h"
#include "model/batch.h"
#include "storage/process_lock.h"
#include "storage/store.h"

namespace skelmir::cmd {
namespace {

// Runs the executable through the CommandsTest fixture and compares its exit status, output and
// exact messages. Failure stands for a whole contract: status 1, empty standard output and a
// single prefixed line. Many cases pass a missing or broken configuration on purpose, because the
// message that comes back shows which check runs first. Where a test needs stored data or a held
// lock, it uses the storage library in its own process and lets the spawned command meet the
// result on disk.
TEST_F(CommandsTest, DispatchTexts) {
  // An empty value removes the variable from the child's environment, so a setting inherited from
  // the shell cannot turn the empty command line into a candidate server.
  const std::map<std::string, std::string> no_candidate{{"SKELMIR_VORN_CANDIDATE_LISTEN", ""}};
  EXPECT_EQ(Failure(Skelmir({}, "", no_candidate)),
            "command required: check, server, vorn-candidate, agent, admin, migrate, query, "
            "export, import, version");
  // Command names are matched by case.
  EXPECT_EQ(Failure(Skelmir({"Check"})), "unknown command \"Check\"");
  EXPECT_EQ(Failure(Skelmir({"check", "extra"})), "check accepts no positional arguments");
  EXPECT_EQ(Failure(Skelmir({"migrate", "-config=" + config_, "now"})),
            "migrate accepts no positional arguments");
  EXPECT_EQ(Failure(Skelmir({"admin", "user", "create", "x"})),
            "admin user create accepts no positional arguments");
  EXPECT_EQ(Failure(Skelmir({"vorn-candidate", "-h"})), "vorn-candidate accepts no arguments");

  // A help request prints the flag list, then the failure line.
  Outcome help = Skelmir({"check", "-h"});
  // The usage text precedes the failure line here, so Failure would call the output malformed;
  // status and streams are checked by hand.
  EXPECT_EQ(help.status, 1);
  EXPECT_EQ(help.out, "");
  EXPECT_NE(help.err.find("Usage of check:"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("-systemd-credential-config"), std::string::npos);
  EXPECT_TRUE(help.err.ends_with("skelmir: flag: help requested\n")) << help.err;
  Outcome unknown = Skelmir({"check", "-verbose"});
  EXPECT_EQ(unknown.status, 1);
  // The message appears twice: bare above the usage text, and again with the program's prefix as
  // the last line. rfind with position 0 tests only the start.
  EXPECT_EQ(unknown.err.rfind("flag provided but not defined: -verbose\nUsage of check:\n", 0), 0u);
  EXPECT_TRUE(unknown.err.ends_with("\nskelmir: flag provided but not defined: -verbose\n"));

  // The extra words do not cause a failure: version succeeds with them.
  Outcome version = Skelmir({"version", "-json", "ignored"});
  EXPECT_EQ(version.status, 0);
  // The match covers the feature list through to the end of the object and the newline, so a
  // feature added, dropped or moved fails here, while the members before the list stay free to
  // change.
  EXPECT_NE(version.out.find("\"features\":[\"native-ingest-v1\",\"native-ingest-v2\","
                             "\"raw-zstd-segments\",\"sqlite-projections\","
                             "\"observed-materialization-v1\",\"typed-query-v1\",\"dashboard-v2\","
                             "\"organization-access-v1\",\"agent-tail-v1\","
                             "\"agent-enrollment-v1\",\"retention-v1\",\"cold-archive-v1\","
                             "\"metric-rollup-5m-v1\",\"vorn-candidate-v1\"]}\n"),
            std::string::npos)
      << version.out;
}

TEST_F(CommandsTest, AdminTreeMessages) {
  // This text answers both a missing group and an unknown one, such as "users".
  const std::string general =
      "admin command required: bootstrap, user create or reset-password, project create, "
      "environment create, service create, invitation create or accept, enrollment create, "
      "web-push generate-key, descriptors list, activate, reject, or retention set";
  // Once the group is known, a missing or unknown leaf gets that group's shorter list. A flag in
  // the leaf's place, as in "project -config=/x", counts as an unknown leaf.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"admin"}, general},
      {{"admin", "users", "create"}, general},
      {{"admin", "user"}, "admin user command required: create or reset-password"},
      {{"admin", "user", "delete"}, "admin user command required: create or reset-password"},
      {{"admin", "project", "-config=/x"}, "admin project command required: create"},
      {{"admin", "environment"}, "admin environment command required: create"},
      {{"admin", "service", "list"}, "admin service command required: create"},
      {{"admin", "invitation"}, "admin invitation command required: create or accept"},
      {{"admin", "enrollment"}, "admin enrollment command required: create"},
      {{"admin", "descriptors"}, "admin descriptors command required: list, activate, or reject"},
      {{"admin", "retention", "get"}, "admin retention command required: set"},
      {{"admin", "web-push"}, "admin web-push command required: generate-key"},
      {{"admin", "bootstrap", "extra"}, "admin bootstrap accepts no positional arguments"},
      {{"admin", "invitation", "create", "-config=/x"},
       "admin invitation create requires --output-file and no positional arguments"},
      {{"admin", "web-push", "generate-key", "-output-file=/tmp/k", "extra"},
       "admin web-push generate-key requires --output-file and no positional arguments"},
  };
  for (const Case& c : cases) EXPECT_EQ(Failure(Skelmir(c.args)), c.want) << c.args.back();
}

TEST_F(CommandsTest, ConfigurationFailures) {
  // Each step rewrites the same configuration file and calls this helper, which runs check on it
  // with optional environment and extra flags.
  auto check = [&](const std::map<std::string, std::string>& env = {},
                   std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"check", "-config=" + config_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Failure(Skelmir(args, "", env));
  };
  config::WriteTestFile(config_, config::ValidServerJson(data_), 0640);
  EXPECT_EQ(check(), "configuration mode must be 0600, got 0640");
  config::WriteTestFile(config_, config::ValidServerJson(data_, R"(,"listen_address":"x")"));
  EXPECT_EQ(check(), "decode configuration: json: unknown field \"listen_address\"");
  std::string text = config::ValidServerJson(data_);
  // The quoted text "12h" is five characters long, which is the length replaced. The new value,
  // 4m59s, lies one second below the accepted minimum of 5m.
  text.replace(text.find("\"12h\""), 5, "\"4m59s\"");
  config::WriteTestFile(config_, text);
  EXPECT_EQ(check(), "session_lifetime must be between 5m and 720h");
  // Two complete documents in a row: each is valid alone, but the file must hold just one.
  config::WriteTestFile(config_, config::ValidServerJson(data_) + config::ValidServerJson(data_));
  EXPECT_EQ(check(), "configuration must contain exactly one JSON value");
  // Since the development flag is given explicitly, AsThisUser leaves the arguments alone and the
  // conflict is the same for root and other users.
  EXPECT_EQ(check({}, {"-development-allow-nonroot-config", "-systemd-credential-config"}),
            "development non-root configuration and systemd credentials are mutually exclusive");
  EXPECT_EQ(Failure(Skelmir({"check", "-config=relative.json"})),
            "configuration path must be absolute and clean");

  std::string creds = dir_.Path("creds");
  ASSERT_EQ(::mkdir(creds.c_str(), 0700), 0);
  std::string link = dir_.Path("creds-link");
  ASSERT_EQ(::symlink(creds.c_str(), link.c_str()), 0);
  // The link leads to a proper directory and is still refused, so the check looks at the link
  // itself. The systemd flag also keeps AsThisUser from adding the development flag, which would
  // fail earlier as a conflict.
  EXPECT_EQ(check({{"CREDENTIALS_DIRECTORY", link}}, {"-systemd-credential-config"}),
            "CREDENTIALS_DIRECTORY must be a non-symlink directory");
  // The directory is acceptable now, but the configuration lies beside it and not directly inside
  // it.
  EXPECT_EQ(check({{"CREDENTIALS_DIRECTORY", creds}}, {"-systemd-credential-config"}),
            "runtime credential must be a direct child of CREDENTIALS_DIRECTORY");
  // None of the failures above got as far as creating the data directory.
  EXPECT_FALSE(Exists(data_));
}

TEST_F(CommandsTest, ConfigurationMustBeOwnedByRoot) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root: only root can give a file to another owner";
  // The mode is the accepted 0600, so the owner is the only thing left to refuse.
  config::WriteTestFile(config_, config::ValidServerJson(data_), 0600, 65534);
  EXPECT_EQ(Failure(Skelmir({"check", "-config=" + config_})), "configuration must be owned by root");
  EXPECT_FALSE(Exists(data_));
}

TEST_F(CommandsTest, CheckAndMigrate) {
  // The data directory does not exist yet; this first check creates it along with the lock file
  // and the control database.
  Outcome check = Skelmir({"check", "-config=" + config_});
  ASSERT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "ok\n");
  EXPECT_EQ(ModeOf(data_ + "/process.lock"), 0600u);
  EXPECT_EQ(ModeOf(data_), 0700u);
  EXPECT_TRUE(Exists(data_ + "/control.sqlite"));

  Outcome migrate = Skelmir({"migrate", "-config=" + config_});
  ASSERT_EQ(migrate.status, 0) << migrate.err;
  EXPECT_EQ(migrate.out, "ok\n");

  // Approvals are checked before the configuration is read.
  const std::string missing = "-config=" + dir_.Path("absent.json");
  EXPECT_EQ(Failure(Skelmir({"migrate", missing, "-approve-rebuild-organization=org_a"})),
            "approve-rebuild-organization requires rebuild-organization");
  // The two identifiers differ only in case, which is enough to refuse the rebuild.
  EXPECT_EQ(Failure(Skelmir({"migrate", missing, "-rebuild-organization=org_a",
                             "-approve-rebuild-organization=ORG_A"})),
            "projection rebuild requires the exact organization identifier in "
            "approve-rebuild-organization");

  // A shared holder (a running server, another command) keeps migrate and
  // check out; an exclusive one keeps everything out.
  auto shared = storage::AcquireProcessLock(data_, false);
  ASSERT_TRUE(shared);
  EXPECT_EQ(Failure(Skelmir({"migrate", "-config=" + config_})),
            "Skelmir data directory is active in another process");
  EXPECT_EQ(Failure(Skelmir({"check", "-config=" + config_})),
            "Skelmir data directory is active in another process");
  // The shared lock must be released first, or the exclusive one below could not be taken.
  ASSERT_TRUE(shared->Close());
  auto exclusive = storage::AcquireProcessLock(data_, true);
  ASSERT_TRUE(exclusive);
  // No flags beyond the configuration are given, yet the lock is what is reported, so it is tried
  // before the missing values are noticed.
  EXPECT_EQ(Failure(Admin({"admin", "project", "create"}, {})),
            "Skelmir data directory is active in another process");
}

TEST_F(CommandsTest, CheckProjectsWhatIsPending) {
  const base::Context ctx = base::Context::Background();
  const base::Time now = base::RealClock().Now().UTC();
  {
    auto store = storage::Store::Open(data_);
    ASSERT_TRUE(store) << store.error().message();
    auto credential = (*store)->CreateSource(
        ctx, "web-1", {.organization_id = "org-a", .project_id = "p", .environment_id = "e",
                       .service_id = "s"});
    ASSERT_TRUE(credential) << credential.error().message();
    // The batch names the same source as the credential made above, and its single record forms
    // the one pending segment asserted below.
    model::Batch batch{.version = 1, .source_id = "web-1", .stream_id = "caddy", .sequence = 1,
                       .observed_at = now, .signal = "logs"};
    batch.records.push_back({.timestamp = now, .name = "caddy.http.request",
                             .attributes = {{"http.status_code", "200"}}});
    auto ack = (*store)->Ingest(ctx, *credential, batch, now);
    ASSERT_TRUE(ack) << ack.error().message();
    auto status = (*store)->OrganizationProjectionStatus(ctx, "org-a", now);
    ASSERT_TRUE(status);
    // This fixes the starting point: without a pending segment here, the later count of 0 would
    // prove nothing.
    ASSERT_EQ(status->pending_segments, 1);
    ASSERT_TRUE((*store)->Close());
  }
  Outcome check = Skelmir({"check", "-config=" + config_});
  ASSERT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "ok\n");
  // The store is opened again to read what the child process left on disk. The count falls from 1
  // to 0 and the organization's projection file now exists.
  auto store = storage::Store::Open(data_);
  ASSERT_TRUE(store);
  auto status = (*store)->OrganizationProjectionStatus(ctx, "org-a", now);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->pending_segments, 0);
  EXPECT_TRUE(Exists(data_ + "/organizations/org-a/projection.sqlite"));
}

TEST_F(CommandsTest, QueryInputChecksComeFirst) {
  // The configuration is absent, so a message about the query text proves that the text was judged
  // before the configuration was opened.
  const std::string missing = "-config=" + dir_.Path("absent.json");
  // One byte over the limit; the next case uses exactly 16384.
  EXPECT_EQ(Failure(Skelmir({"query", missing}, std::string(16385, ' '))),
            "query input exceeds 16384 bytes");
  // 16,384 bytes are read and parsed; the limit may reach 10,000 rows.
  // Then the (absent) configuration is what fails.
  for (const std::string& text : {"logs" + std::string(16380, ' '), std::string("logs | limit 10000")}) {
    std::string next = Failure(Skelmir({"query", missing}, text));
    EXPECT_EQ(next.rfind("inspect configuration: ", 0), 0u) << next;
  }
  // Four bytes of whitespace are refused as a length failure, so blank text does not count as a
  // query.
  EXPECT_EQ(Failure(Skelmir({"query", missing}, " \n\t ")), "query length outside accepted bounds");
  EXPECT_EQ(Failure(Skelmir({"query", missing}, "logs | limit 10001")),
            "limit must be between 1 and 10000");
  EXPECT_EQ(Failure(Skelmir({"query", missing, "extra"}, "logs")),
            "query accepts no positional arguments; provide query text on stdin");
}

}  // namespace
}  // namespace skelmir::cmd
