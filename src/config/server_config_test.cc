/*
 * Tests loading from real files in a temporary directory, comparing whole error messages where the
 * wording is fixed and just the prefix where system or parser detail follows. ServerConfigTest
 * starts from one valid JSON text and alters a piece of it per case, so the expected message can
 * be traced to that change. CredentialsDirTest covers the policy built from CREDENTIALS_DIRECTORY
 * and the file rules that come with it. Ownership tests need root and are skipped otherwise.
 */
#include "config/server_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/encoding.h"
#include "base/p256.h"
#include "config/config_testutil.h"
#include "config/private_file.h"
#include "testutil/temp_dir.h"

namespace skelmir::config {
namespace {

// The ownership tests run as root, so this has to be a uid that is neither 0 nor the process's
// own; a nonzero id meets both needs.
constexpr uid_t kOtherUser = 65534;
constexpr uid_t kWriter = static_cast<uid_t>(-1);  // the file stays the test user's
// The files these tests write belong to the user running them: the rule
// that they be root's is in force when that user is root.
const FilePolicy kRootPolicy{.require_root = ::geteuid() == 0};
// Waives ownership alone. With no credentials_dir set, CheckFile still demands mode 0600.
const FilePolicy kDevPolicy{.require_root = false};

bool RunningAsRoot() { return ::geteuid() == 0; }

// An empty string stands for success, which lets one table hold both accepted and refused files.
std::string LoadError(const std::string& path, const FilePolicy& policy) {
  auto cfg = LoadServer(path, policy);
  return cfg ? "" : cfg.error().message();
}

class ServerConfigTest : public ::testing::Test {
 protected:
  // The name is the same on every call, so a test has one configuration file at a time. The
  // default mode is the one CheckFile accepts when no credentials directory is set.
  std::string Write(std::string_view content, mode_t mode = 0600) {
    std::string path = dir_.Path("server.json");
    WriteTestFile(path, content, mode);
    return path;
  }
  // The extra text is spliced into the top-level object as it stands, which is why callers begin
  // it with a comma.
  std::string Valid(std::string_view extra = "") { return ValidServerJson("/var/lib/skelmir", extra); }
  testutil::ScopedTempDir dir_;
};

// Covers what loading adds to the plain values: duration text becomes a number, such as "5s" to 5
// * kSecond, and optional sections missing from the file stay without a value.
TEST_F(ServerConfigTest, ValidFileFillsDerivedFields) {
  auto cfg = LoadServer(Write(Valid()), kRootPolicy);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->data_dir, "/var/lib/skelmir");
  EXPECT_EQ(cfg->max_concurrent_ingest, 8);
  EXPECT_EQ(cfg->session_lifetime, 12 * base::kHour);
  EXPECT_EQ(cfg->query.max_duration, 5 * base::kSecond);
  EXPECT_EQ(cfg->retention.cold_raw_days, 30);
  EXPECT_FALSE(cfg->adaptive_projection.has_value());
  EXPECT_FALSE(cfg->web_push.has_value());
}

TEST_F(ServerConfigTest, FilePolicyAndShape) {
  struct Case {
    std::string name;
    // "Two values" and "trailing garbage" hold a complete, valid first object, so decoding
    // succeeds and the check on the remaining text is what refuses them. Blank lines pass because
    // JSON whitespace may follow the value.
    std::string content;
    mode_t mode;
    uid_t owner;
    FilePolicy policy;
    std::string want;
  } cases[] = {
      {"mode 0640", Valid(), 0640, kWriter, kRootPolicy, "configuration mode must be 0600, got 0640"},
      {"two values", Valid() + Valid(), 0600, kWriter, kRootPolicy,
       "configuration must contain exactly one JSON value"},
      {"trailing garbage", Valid() + "}", 0600, kWriter, kRootPolicy,
       "configuration must contain exactly one JSON value"},
      {"blank lines after", Valid() + "\n\n  \n", 0600, kWriter, kRootPolicy, ""},
      {"unknown member", Valid(R"(,"listen_addr":"x")"), 0600, kWriter, kRootPolicy,
       "decode configuration: json: unknown field \"listen_addr\""},
      {"unknown nested member",
       ValidServerJson("/d", R"(,"web_push":{"private_key_file":"/k","extra":1})"), 0600, kWriter,
       kRootPolicy, "decode configuration: json: unknown field \"extra\""},
      {"case-insensitive names, last wins",
       Valid(R"(,"SCHEMA":1,"Listen":"0.0.0.0:1","LISTEN":null)"), 0600, kWriter, kRootPolicy, ""},
  };
  for (const Case& c : cases) {
    std::string path = dir_.Path("server.json");
    WriteTestFile(path, c.content, c.mode, c.owner);
    EXPECT_EQ(LoadError(path, c.policy), c.want) << c.name;
  }
  // Refused on its spelling, before the file system is consulted.
  EXPECT_EQ(LoadError("relative/server.json", kRootPolicy),
            "configuration path must be absolute and clean");
  // This path leads to an existing file, yet the "/./" makes it unclean: the rule is about how the
  // path is written, not where it ends up.
  EXPECT_EQ(LoadError(dir_.path() + "/./server.json", kRootPolicy),
            "configuration path must be absolute and clean");
  // Searching backwards from position 0 can match nowhere but at the start, so this is a prefix
  // test. The rest of the message is system error detail.
  EXPECT_EQ(LoadError(dir_.Path("missing.json"), kRootPolicy).rfind("inspect configuration: ", 0),
            0u);
  // The target is the valid file left by the table's last row, so the link itself is the reason
  // for the refusal.
  std::string link = dir_.Path("link.json");
  ASSERT_EQ(::symlink(dir_.Path("server.json").c_str(), link.c_str()), 0);
  EXPECT_EQ(LoadError(link, kRootPolicy), "configuration must be a regular non-symlink file");
  EXPECT_EQ(LoadError(dir_.path(), kRootPolicy), "configuration must be a regular non-symlink file");
  // The object is cut off before its closing brace. Only the prefix is compared, as what follows
  // is the parser's own wording.
  EXPECT_EQ(LoadError(Write("{\"schema\":1"), kRootPolicy).rfind("decode configuration: ", 0), 0u);
}

TEST_F(ServerConfigTest, OwnerRules) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root: only root can give a file to another owner";
  std::string path = dir_.Path("server.json");
  // Mode and content are valid, so ownership is the one rule that can tell the two policies apart.
  WriteTestFile(path, Valid(), 0600, kOtherUser);
  EXPECT_EQ(LoadError(path, kRootPolicy), "configuration must be owned by root");
  EXPECT_EQ(LoadError(path, kDevPolicy), "");
}

TEST_F(ServerConfigTest, ValidationOrderAndBounds) {
  // Replaces the first occurrence of a piece of the valid text. The expectation reports a piece
  // that is no longer in the fixture, so a changed fixture cannot quietly turn a case into a plain
  // valid file.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = Valid();
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Rows sit on and just past the limits: 1023 and 67108865 fall one outside the body size range,
  // and "60.001s" is one millisecond over a minute. "5m" and "720h" pass because bounds are
  // inclusive.
  struct Case {
    // Dropping raw_logs_days leaves it at 0, outside 1 to 3650. Raising evidence_days to 31 puts
    // it above the fixture's cold_raw_days of 30.
    std::string content;
    // Some rows break two rules to fix the order of checks. A "4s" grace with no streams reports
    // the grace, and a second stream that repeats the first pair with signal "metrics" reports "is
    // invalid" before duplication is considered.
    std::string want;
  } cases[] = {
      {with(R"("schema":1)", R"("schema":2)"), "unsupported server configuration schema 2"},
      {with(R"("listen":"127.0.0.1:8080")", R"("listen":"")"), "listen is required"},
      {with("https://obs.example.com", "https://obs.example.com/"), ""},
      {with("https://obs.example.com", "HTTPS://obs.example.com"), ""},
      {with("https://obs.example.com", "http://obs.example.com"),
       "public_url must be an absolute HTTPS origin"},
      {with("https://obs.example.com", "https://obs.example.com/app"),
       "public_url must be an absolute HTTPS origin"},
      {with("https://obs.example.com", "https://obs.example.com?"),
       "public_url must be an absolute HTTPS origin"},
      {with("https://obs.example.com", "https://obs.example.com#top"),
       "public_url must be an absolute HTTPS origin"},
      {with("https://obs.example.com", "https://u@obs.example.com"),
       "public_url must be an absolute HTTPS origin"},
      {with("/var/lib/skelmir", "/var/lib/skelmir/"), "data_dir must be an absolute clean path"},
      {with("1048576", "1023"), "max_body_bytes must be between 1024 and 67108864"},
      {with("1048576", "67108865"), "max_body_bytes must be between 1024 and 67108864"},
      {Valid(R"(,"max_concurrent_ingest":64)"), ""},
      {Valid(R"(,"max_concurrent_ingest":65)"), "max_concurrent_ingest must be between 1 and 64"},
      {Valid(R"(,"max_concurrent_ingest":-1)"), "max_concurrent_ingest must be between 1 and 64"},
      {with(R"("12h")", R"("5m")"), ""},
      {with(R"("12h")", R"("720h")"), ""},
      {with(R"("12h")", R"("4m59s")"), "session_lifetime must be between 5m and 720h"},
      {with(R"("12h")", R"("721h")"), "session_lifetime must be between 5m and 720h"},
      {with(R"("12h")", R"("")"), "session_lifetime must be between 5m and 720h"},
      {with(R"("max_rows":1000)", R"("max_rows":100001)"),
       "query.max_rows must be between 1 and 100000"},
      {with(R"("max_memory_bytes":1000000)", R"("max_memory_bytes":0)"),
       "query byte limits must be positive"},
      {with(R"("max_duration":"5s")", R"("max_duration":"1m")"), ""},
      {with(R"("max_duration":"5s")", R"("max_duration":"60.001s")"),
       "query.max_duration must be between 1ms and 1m"},
      {with(R"("evidence_days":30)", R"("evidence_days":31)"),
       "cold raw retention cannot be shorter than a hot raw or evidence retention window"},
      {with(R"("raw_logs_days":7,)", ""), "retention values must be between 1 and 3650 days"},
      {Valid(R"(,"adaptive_projection":{"lease_grace":"4s","observed_streams":[]})"),
       "adaptive_projection.lease_grace must be between 5s and 5m"},
      {Valid(R"(,"adaptive_projection":{"lease_grace":"30s","observed_streams":[]})"),
       "adaptive_projection.observed_streams must contain between 1 and 64 entries"},
      {Valid(R"(,"adaptive_projection":{"lease_grace":"30s","observed_streams":[)"
             R"({"source_id":"web","stream_id":"caddy","signal":"logs"},)"
             R"({"source_id":"web","stream_id":"caddy","signal":"metrics"}]})"),
       "adaptive_projection.observed_streams[1] is invalid"},
      {Valid(R"(,"adaptive_projection":{"lease_grace":"30s","observed_streams":[)"
             R"({"source_id":"web","stream_id":"caddy","signal":"logs"},)"
             R"({"source_id":"web","stream_id":"caddy","signal":"logs"}]})"),
       "adaptive_projection.observed_streams[1] is duplicated"},
      {Valid(R"(,"adaptive_projection":{"lease_grace":"30s","observed_streams":[)"
             R"({"source_id":"web","stream_id":"ca/ddy","signal":"logs"}]})"),
       "adaptive_projection.observed_streams[0] is invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoadError(Write(c.content), kRootPolicy), c.want) << c.content;
  }
}

TEST_F(ServerConfigTest, WebPushSection) {
  std::string key_path = dir_.Path("push.key");
  // A real key is needed because a section that passes its other checks goes on to load the key
  // file. Without it the accepted rows below would fail too.
  auto key = base::GenerateP256PrivateScalar();
  ASSERT_TRUE(key);
  ASSERT_TRUE(WriteWebPushPrivateKey(key_path, *key));
  // Capacity goes in unquoted, as a JSON number, while subject and timeout are placed between
  // quotes. Arguments must therefore need no JSON escaping.
  auto section = [&](std::string_view subject, std::string_view capacity,
                     std::string_view timeout) {
    return Valid(R"(,"web_push":{"private_key_file":")" + key_path + R"(","subject":")" +
                 std::string(subject) + R"(","queue_capacity":)" + std::string(capacity) +
                 R"(,"request_timeout":")" + std::string(timeout) + R"("})");
  };
  auto cfg = LoadServer(Write(section("mailto:ops@example.com", "16", "10s")), kRootPolicy);
  ASSERT_TRUE(cfg) << cfg.error().message();
  // The bytes stored in the record must equal the generated scalar, which ties the key writer and
  // the key loader together.
  EXPECT_EQ(cfg->web_push->private_key, *key);
  EXPECT_EQ(cfg->web_push->timeout, 10 * base::kSecond);

  // The two subject messages split by stage. "mailto:" is 7 bytes, under the minimum of 8, and is
  // called invalid; "mailto:ops" is long enough and parses, but has no "@", so it gets the message
  // about accepted forms.
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {section("https://example.com/contact", "1", "1s"), ""},
      {section("mailto:ops", "1", "1s"), "web_push.subject must be a mailto address or HTTPS URL"},
      {section("https://u@example.com", "1", "1s"),
       "web_push.subject must be a mailto address or HTTPS URL"},
      {section("http://example.com", "1", "1s"),
       "web_push.subject must be a mailto address or HTTPS URL"},
      {section("mailto:a@b", "1", "1s"), ""},
      {section("mailto:", "1", "1s"), "web_push.subject is invalid"},
      {section("mailto:ops@example.com?x", "1", "1s"), "web_push.subject is invalid"},
      {section("mailto:o ps@example.com", "1", "1s"), "web_push.subject is invalid"},
      {section("mailto:ops@example.com", "0", "1s"),
       "web_push.queue_capacity must be between 1 and 1024"},
      {section("mailto:ops@example.com", "1025", "1s"),
       "web_push.queue_capacity must be between 1 and 1024"},
      {section("mailto:ops@example.com", "1", "31s"),
       "web_push.request_timeout must be between 1s and 30s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoadError(Write(c.content), kRootPolicy), c.want) << c.content;
  }
  // The key file is read last, under the same policy.
  ASSERT_EQ(::chmod(key_path.c_str(), 0644), 0);
  // The configuration file is still 0600 here, so the reported 0644 is the key file's mode,
  // although the message does not name the file.
  EXPECT_EQ(LoadError(Write(section("mailto:ops@example.com", "1", "1s")), kRootPolicy),
            "configuration mode must be 0600, got 0644");
  // Queue capacity and timeout are missing as well and would fail their ranges. Getting the path
  // message shows that the path is checked before them.
  EXPECT_EQ(
      LoadError(Write(Valid(R"(,"web_push":{"private_key_file":"key","subject":"mailto:a@b.c"})")),
                kRootPolicy),
      "web_push.private_key_file must be an absolute clean path");
}

// These tests change the environment of the whole test process. TearDown unsets the variable even
// when an assertion ends a test early, so no later test inherits it.
class CredentialsDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    creds_ = dir_.Path("creds");
    ASSERT_EQ(::mkdir(creds_.c_str(), 0700), 0);
  }
  void TearDown() override { unsetenv("CREDENTIALS_DIRECTORY"); }
  testutil::ScopedTempDir dir_;
  std::string creds_;
};

TEST_F(CredentialsDirTest, PolicyFromEnvironment) {
  unsetenv("CREDENTIALS_DIRECTORY");
  EXPECT_EQ(SystemdCredentialPolicy().error().message(), "CREDENTIALS_DIRECTORY is not set");
  // An empty value counts as unset and gives the same message.
  setenv("CREDENTIALS_DIRECTORY", "", 1);
  EXPECT_EQ(SystemdCredentialPolicy().error().message(), "CREDENTIALS_DIRECTORY is not set");
  // The trailing slash matters because CheckFile compares the parent directory with this value as
  // plain text.
  setenv("CREDENTIALS_DIRECTORY", (creds_ + "/").c_str(), 1);
  EXPECT_EQ(SystemdCredentialPolicy().error().message(),
            "CREDENTIALS_DIRECTORY must be an absolute clean path");
  setenv("CREDENTIALS_DIRECTORY", dir_.Path("absent").c_str(), 1);
  EXPECT_EQ(SystemdCredentialPolicy().error().message().rfind("inspect CREDENTIALS_DIRECTORY: ", 0),
            0u);
  std::string link = dir_.Path("link");
  // The link leads to a real directory, but Lstat describes the link itself, so the directory test
  // fails.
  ASSERT_EQ(::symlink(creds_.c_str(), link.c_str()), 0);
  setenv("CREDENTIALS_DIRECTORY", link.c_str(), 1);
  EXPECT_EQ(SystemdCredentialPolicy().error().message(),
            "CREDENTIALS_DIRECTORY must be a non-symlink directory");
  setenv("CREDENTIALS_DIRECTORY", creds_.c_str(), 1);
  auto policy = SystemdCredentialPolicy();
  ASSERT_TRUE(policy);
  // Root ownership is not demanded here because CheckFile has its own owner rule for credentials,
  // which also admits the service user.
  EXPECT_FALSE(policy->require_root);
  EXPECT_EQ(policy->credentials_dir, creds_);
}

TEST_F(CredentialsDirTest, FileRules) {
  // Built by hand, so the file rules are tested without touching the environment.
  const FilePolicy policy{.require_root = false, .credentials_dir = creds_};
  std::string inside = creds_ + "/server.json";
  std::string deeper_dir = creds_ + "/sub";
  ASSERT_EQ(::mkdir(deeper_dir.c_str(), 0700), 0);
  std::string deeper = deeper_dir + "/server.json";
  const std::string json = ValidServerJson("/var/lib/skelmir");

  // Mode 0440 is accepted because credentials_dir is set; the ordinary rule would allow 0600 and
  // nothing else.
  WriteTestFile(inside, json, 0440, ::geteuid());
  EXPECT_EQ(LoadError(inside, policy), "");
  // The file lies inside the credentials directory but one level down. Its parent is "creds/sub",
  // not "creds", so it is refused before its mode is looked at.
  WriteTestFile(deeper, json, 0440);
  EXPECT_EQ(LoadError(deeper, policy),
            "runtime credential must be a direct child of CREDENTIALS_DIRECTORY");
  WriteTestFile(inside, json, 0644);
  EXPECT_EQ(LoadError(inside, policy),
            "runtime credential mode must be 0400, 0440, or 0600, got 0644");
}

TEST_F(CredentialsDirTest, OwnerRules) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root: only root can give a file to another owner";
  const FilePolicy policy{.require_root = false, .credentials_dir = creds_};
  std::string inside = creds_ + "/server.json";
  const std::string json = ValidServerJson("/var/lib/skelmir");
  // The test runs as root, so uid 0 is both root and the service user here.
  WriteTestFile(inside, json, 0400, 0);
  EXPECT_EQ(LoadError(inside, policy), "");
  // Mode 0600 is allowed and require_root is false, which leaves the credential owner rule as the
  // one that refuses this file.
  WriteTestFile(inside, json, 0600, kOtherUser);
  EXPECT_EQ(LoadError(inside, policy),
            "runtime credential must be owned by root or the service user");
}

}  // namespace
}  // namespace skelmir::config
