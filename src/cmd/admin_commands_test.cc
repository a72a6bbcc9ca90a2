// The admin tree against a bootstrapped data directory.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/p256.h"
#include "base/sqlite.h"
#include "cmd/commands_testutil.h"
#include "config/config_testutil.h"
#include "config/private_file.h"
#include "identity/services.h"
#include "base/clock.h"
#include "base/context.h"
#include "model/batch.h"
#include "storage/process_lock.h"
#include "storage/store.h"

namespace skelmir::cmd {
namespace {

// Runs the admin, query, migrate, import and export commands in process against a data directory
// and compares their exit status, output and error text. Tests that need an organization call
// Bootstrap first, which stores the operator and organization ids that Actor and Org later turn
// into flags. Ok covers runs that must succeed and returns their JSON line, and Failure yields the
// error text of a refused run. Ids taken from one output feed the next command, so the steps
// within a test depend on their order. Some runs name an absent configuration, to show which
// checks come before it is read.
class AdminCommandsTest : public CommandsTest {
 protected:
  // Bootstraps the first operator with a generated password.
  void Bootstrap() {
    // The path is kept in the fixture so that a test can check the mode and content of the
    // generated file. A fatal assertion returns only from this helper, so after a failure the test
    // body still goes on, with ids that may be empty.
    password_file_ = dir_.Path("operator.password");
    Outcome o = BootstrapOperator(password_file_);
    ASSERT_EQ(o.status, 0) << o.err;
    operator_id_ = Member(o.out, "user_id");
    org_ = Member(o.out, "personal_organization_id");
  }
  // Built from operator_id_ at the time of the call, so Bootstrap must have run before; until then
  // the flag would carry an empty value.
  std::string Actor() { return "-actor-user-id=" + operator_id_; }
  std::string Org() { return "-organization-id=" + org_; }
  // Runs an admin command that must succeed and returns its output line.
  std::string Ok(std::vector<std::string> words, std::vector<std::string> flags) {
    // The checks are EXPECTs, so the output is returned even after a failure and the caller's own
    // checks still run. The output must be a JSON object or array followed by a newline; a command
    // that prints null has to go through Admin instead.
    Outcome o = Admin(std::move(words), std::move(flags));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.out.ends_with("}\n") || o.out.ends_with("]\n")) << o.out;
    return o.out;
  }

  // Filled by Bootstrap and empty until then.
  std::string password_file_;
  std::string operator_id_;
  std::string org_;
};

// The steps build on each other: the refused bootstrap must leave the platform untouched,
// Bootstrap then claims it, and the later attempts rely on it being claimed. The given password
// file is reused, with its mode changed on the way.
TEST_F(AdminCommandsTest, BootstrapAndUsers) {
  // Both password flags are set, so the refusal is about the choice of flags and not about the two
  // paths.
  EXPECT_EQ(Failure(Admin({"admin", "bootstrap"}, {"-password-file=/a", "-generate-password-file=/b"})),
            "provide exactly one of --password-file or --generate-password-file");
  // A password file others may read is refused before any user exists, so
  // the bootstrap after it still succeeds.
  const std::string loose = dir_.Path("loose.password");
  // The password itself is long enough at 22 characters; the group read bit in 0640 is what gets
  // the file refused.
  config::WriteTestFile(loose, "a-long-enough-password\n", 0640);
  EXPECT_EQ(Failure(Admin({"admin", "bootstrap"},
                          {"-username=operator", "-email=op@example.com",
                           "-display-name=Operator", "-password-file=" + loose})),
            "identity: secret must be a regular non-symlink file with mode 0600");
  Bootstrap();
  EXPECT_EQ(ModeOf(password_file_), 0600u);
  const std::string password = ReadFile(password_file_);
  // Unpadded base64url needs 43 characters for 32 bytes, as 43 times 6 bits is 258. One more byte
  // follows them in the file, which is why the alphabet check stops at 43.
  EXPECT_EQ(password.size(), 44u);
  EXPECT_TRUE(base::IsBase64UrlAlphabet(password.substr(0, 43)));
  EXPECT_EQ(operator_id_.size(), 24u);
  EXPECT_FALSE(org_.empty());

  // A second bootstrap fails and leaves no generated file behind; a given
  // password file is never removed.
  const std::string second = dir_.Path("second.password");
  EXPECT_EQ(Failure(Admin({"admin", "bootstrap"},
                          {"-username=other", "-email=o@example.com", "-display-name=Other",
                           "-generate-password-file=" + second})),
            "identity: platform is already bootstrapped");
  EXPECT_FALSE(Exists(second));
  // The helper ends the file with a newline, which the content comparison further down includes.
  const std::string given = WriteSecretFile("given.password", "a-long-enough-password");
  EXPECT_EQ(Failure(Admin({"admin", "bootstrap"},
                          {"-username=other", "-email=o@example.com", "-display-name=Other",
                           "-password-file=" + given})),
            "identity: platform is already bootstrapped");
  EXPECT_TRUE(Exists(given));
  // Generating into an existing file fails and keeps its content.
  std::string failed = Failure(Admin({"admin", "bootstrap"},
                                     {"-username=other", "-email=o@example.com",
                                      "-display-name=Other", "-generate-password-file=" + given}));
  // A find from the end limited to position 0 is a prefix test; the rest of the message is left
  // open and printed on a mismatch. The platform is bootstrapped by now as well, so getting this
  // message shows that the output file is created before that state is checked. That is why the
  // earlier refused run has a file to clean up.
  EXPECT_EQ(failed.rfind("identity: create secret output: ", 0), 0u) << failed;
  EXPECT_EQ(ReadFile(given), "a-long-enough-password\n");

  // user create prints the address as stored, with < escaped.
  std::string out = Ok({"admin", "user", "create"},
                       {"-username=alice", "-email=  al<ice@example.com ", "-display-name=Alice",
                        "-password-file=" + given});
  // The surrounding spaces are gone from the stored address. In the raw string the backslash is
  // literal, so this looks for the six characters of the JSON escape.
  EXPECT_NE(out.find(R"("email":"al\u003cice@example.com")"), std::string::npos) << out;
  // Position 2 comes right after the opening brace and quote, so user_id must be the first member.
  EXPECT_EQ(out.find("user_id"), 2u);
  // Eleven characters, one short of the minimum. With the newline the file holds twelve bytes, so
  // the refusal also shows that the newline does not count towards the password.
  const std::string short_password = WriteSecretFile("short.password", "elevenbytes");
  EXPECT_EQ(Failure(Admin({"admin", "user", "create"},
                          {"-username=bob", "-email=bob@example.com", "-display-name=Bob",
                           "-password-file=" + short_password})),
            "identity: create user: auth: password must contain at least 12 characters");
  // The same content served for alice a moment ago, so the changed mode is the one thing that can
  // cause the refusal.
  config::WriteTestFile(given, "a-long-enough-password\n", 0640);
  EXPECT_EQ(Failure(Admin({"admin", "user", "create"},
                          {"-username=bob", "-email=bob@example.com", "-display-name=Bob",
                           "-password-file=" + given})),
            "identity: secret must be a regular non-symlink file with mode 0600");

  // reset-password writes a new one-time password and revokes sessions.
  EXPECT_EQ(Failure(Admin({"admin", "user", "reset-password"}, {"-identifier=   "})),
            "admin user reset-password requires --identifier and --generate-password-file");
  const std::string reset_file = dir_.Path("reset.password");
  out = Ok({"admin", "user", "reset-password"},
           {"-identifier=alice", "-generate-password-file=" + reset_file});
  EXPECT_EQ(Member(out, "username"), "alice");
  // The closing brace is part of the match, so these two members must be the last ones, in this
  // order.
  EXPECT_NE(out.find(R"("password_change_required":true,"sessions_revoked":true})"),
            std::string::npos);
  EXPECT_EQ(ModeOf(reset_file), 0600u);
  const std::string unknown_file = dir_.Path("unknown.password");
  EXPECT_EQ(Failure(Admin({"admin", "user", "reset-password"},
                          {"-identifier=nobody", "-generate-password-file=" + unknown_file})),
            "auth: user not found");
  // A reset that finds no user must not leave a password file that belongs to no account.
  EXPECT_FALSE(Exists(unknown_file));
}

// Builds the hierarchy from the top down: the project id goes into the environment, and both ids
// go into the service. The refused runs in between change one part of a request at a time.
TEST_F(AdminCommandsTest, OrganizationStructure) {
  Bootstrap();
  std::string project = Ok({"admin", "project", "create"},
                           {Actor(), Org(), "-slug=  WEB  ", "-name=Web shop"});
  // The slug was given as WEB with spaces around it, so it is trimmed and lowercased before it is
  // stored.
  EXPECT_EQ(Member(project, "slug"), "web");
  EXPECT_EQ(Member(project, "organization_id"), org_);
  const std::string project_id = Member(project, "project_id");
  EXPECT_EQ(project_id.size(), 24u);
  // The actor and organization are the ones that just worked, so the one-character slug and name
  // are what make this project invalid.
  EXPECT_EQ(Failure(Admin({"admin", "project", "create"}, {Actor(), Org(), "-slug=w", "-name=W"})),
            "organizations: invalid project");
  // An unknown user id gets the command's own denial text, not a message that the user does not
  // exist.
  EXPECT_EQ(Failure(Admin({"admin", "project", "create"},
                          {"-actor-user-id=user_nobodynobodynobody", Org(), "-slug=api",
                           "-name=Api"})),
            "actor is not authorized to create projects for the requested organization");

  std::string env = Ok({"admin", "environment", "create"},
                       {Actor(), Org(), "-project-id=" + project_id, "-slug=prod", "-name=Prod"});
  const std::string env_id = Member(env, "environment_id");
  std::string service = Ok({"admin", "service", "create"},
                           {Actor(), Org(), "-project-id=" + project_id,
                            "-environment-id=" + env_id, "-slug=checkout", "-name=Checkout"});
  EXPECT_EQ(Member(service, "slug"), "checkout");
  // An environment without its project leaves a hole in the hierarchy. This is refused although
  // the environment id itself is real.
  EXPECT_EQ(Failure(Admin({"admin", "service", "create"},
                          {Actor(), Org(), "-environment-id=" + env_id, "-slug=x1",
                           "-name=X"})),
            "access: incomplete scope hierarchy");
  // Here the hierarchy has no hole, but the project does not exist, so the message differs from
  // the one for an incomplete scope.
  EXPECT_EQ(Failure(Admin({"admin", "environment", "create"},
                          {Actor(), Org(), "-project-id=AAAAAAAAAAAAAAAAAAAAAAAA", "-slug=dev",
                           "-name=Dev"})),
            "identity: resource scope not found");

}

// Follows one token file from creation to acceptance. The file is written once, must survive a
// second create that names the same path, and is then redeemed by alice.
TEST_F(AdminCommandsTest, Invitations) {
  Bootstrap();
  // The lifetime bounds, the token file, a single use.
  const std::string token_file = dir_.Path("invite.token");
  // One second under five minutes is refused, while the run below passes with 720h, which is 30
  // days.
  EXPECT_EQ(Failure(Admin({"admin", "invitation", "create"},
                          {Actor(), Org(), "-email=alice@example.com", "-lifetime=4m59s",
                           "-output-file=" + token_file})),
            "organizations: invalid invitation");
  // The lifetime is refused before a token is delivered, so the path is still free for the next
  // run.
  EXPECT_FALSE(Exists(token_file));
  std::string invite = Ok({"admin", "invitation", "create"},
                          {Actor(), Org(), "-email=  Alice@Example.COM ", "-lifetime=720h",
                           "-output-file=" + token_file});
  // The address was given in mixed case with spaces around it; it comes back trimmed and
  // lowercased.
  EXPECT_EQ(Member(invite, "email"), "alice@example.com");
  EXPECT_EQ(Member(invite, "invitation_file"), token_file);
  EXPECT_EQ(ModeOf(token_file), 0600u);
  EXPECT_EQ(ReadFile(token_file).size(), 44u);
  // An existing output file is left untouched and the invitation withdrawn.
  std::string failed = Failure(Admin({"admin", "invitation", "create"},
                                     {Actor(), Org(), "-email=bob@example.com",
                                      "-output-file=" + token_file}));
  // The message has three parts: the step that failed, the cause from creating the file, and what
  // became of the invitation. Only the first and last are fixed, so the two ends are checked
  // separately.
  EXPECT_EQ(failed.rfind("persist invitation token: identity: create secret output: ", 0), 0u)
      << failed;
  EXPECT_TRUE(failed.ends_with("; invitation was cancelled")) << failed;

  const std::string given = WriteSecretFile("alice.password", "a-long-enough-password");
  // Alice registers with the address in the form the invitation was stored under.
  std::string alice = Ok({"admin", "user", "create"},
                         {"-username=alice", "-email=alice@example.com", "-display-name=Alice",
                          "-password-file=" + given});
  const std::string alice_id = Member(alice, "user_id");
  std::string accepted = Ok({"admin", "invitation", "accept"},
                            {"-user-id=" + alice_id, "-invitation-file=" + token_file});
  // The whole line is compared. The newline sits in a separate ordinary literal because a raw
  // string would keep the backslash and the n as two characters.
  EXPECT_EQ(accepted, R"({"user_id":")" + alice_id + R"(","status":"accepted"})" "\n");
  // A token that was already used is reported as not found, not as used.
  EXPECT_EQ(Failure(Admin({"admin", "invitation", "accept"},
                          {"-user-id=" + alice_id, "-invitation-file=" + token_file})),
            "organizations: invitation not found");
}

// Covers the commands of the operational side in turn. The project, environment and service come
// first because an enrollment is created for a full scope; the retention and descriptor steps need
// only the organization, and the key step needs neither.
TEST_F(AdminCommandsTest, EnrollmentRetentionAndWebPushKey) {
  Bootstrap();
  std::string project = Ok({"admin", "project", "create"}, {Actor(), Org(), "-slug=web", "-name=Web"});
  const std::string project_id = Member(project, "project_id");
  std::string env = Ok({"admin", "environment", "create"},
                       {Actor(), Org(), "-project-id=" + project_id, "-slug=prod", "-name=Prod"});
  const std::string env_id = Member(env, "environment_id");
  std::string service = Ok({"admin", "service", "create"},
                           {Actor(), Org(), "-project-id=" + project_id,
                            "-environment-id=" + env_id, "-slug=shop", "-name=Shop"});
  const std::vector<std::string> scope{Actor(), Org(), "-project-id=" + project_id,
                                       "-environment-id=" + env_id,
                                       "-service-id=" + Member(service, "service_id"),
                                       "-source-id=web-1"};
  // Copies the common flags before appending, so scope stays the same for each run.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> flags = scope;
    flags.insert(flags.end(), extra.begin(), extra.end());
    return flags;
  };

  // Without an output path the enrollment is still created first; writing the token then fails on
  // the empty path and the enrollment is withdrawn. The message joins both facts with a semicolon.
  // The source id web-1 is used again below and must still be free.
  EXPECT_EQ(Failure(Admin({"admin", "enrollment", "create"}, with({}))),
            "persist enrollment token: secret output path must be absolute and clean; "
            "enrollment was cancelled");
  // One second over a day is refused, and exactly 24h passes in the next run, so the upper bound
  // is inclusive.
  EXPECT_EQ(Failure(Admin({"admin", "enrollment", "create"},
                          with({"-lifetime=24h1s", "-output-file=" + dir_.Path("e.json")}))),
            "invalid source enrollment");
  const std::string token_file = dir_.Path("enroll.json");
  std::string out = Ok({"admin", "enrollment", "create"},
                       with({"-lifetime=24h", "-output-file=" + token_file}));
  EXPECT_EQ(Member(out, "source_id"), "web-1");
  EXPECT_TRUE(Member(out, "expires_at").ends_with("Z"));
  const std::string token_json = ReadFile(token_file);
  // The empty JSON frame has 23 characters, the token 70 and the newline 1, which makes 94 bytes.
  // The assertion is fatal because the substr below throws if the text is shorter than its start
  // position.
  ASSERT_EQ(token_json.size(), std::string(R"({"enrollment_token":""})").size() + 70 + 1);
  EXPECT_EQ(token_json.rfind(R"({"enrollment_token":"skle1.)", 0), 0u);
  // The frame up to the opening quote of the value is 21 characters and the prefix skle1. adds 6,
  // so the 64 hex digits start at 27.
  EXPECT_TRUE(base::IsLowerHex(token_json.substr(27, 64))) << token_json;
  EXPECT_TRUE(token_json.ends_with("\"}\n"));
  // Reads the file back through the loader, so writer and loader must agree on format and mode.
  // Root ownership is demanded only when the tests run as root, because the file belongs to the
  // user who runs them.
  EXPECT_TRUE(config::LoadEnrollmentToken(token_file, {.require_root = RunningAsRoot()}));

  // Called through Admin and not Ok, because an organization without proposals prints null, which
  // ends in neither a brace nor a bracket.
  Outcome list = Admin({"admin", "descriptors", "list"}, {Actor(), Org()});
  EXPECT_EQ(list.out, "null\n") << list.err;
  EXPECT_EQ(Failure(Admin({"admin", "descriptors", "list"},
                          {"-actor-user-id=AAAAAAAAAAAAAAAAAAAAAAAA", Org()})),
            "actor is not authorized to review descriptors for the requested organization");

  // Retention: the server defaults are no extension, so a quota is refused.
  const std::vector<std::string> defaults{
      Actor(), Org(), "-raw-logs-days=7", "-raw-traces-days=7", "-raw-metrics-days=7",
      "-cold-raw-days=30", "-metric-rollups-days=30", "-evidence-days=30"};
  // Works on a copy, since the unchanged defaults are needed for the run that succeeds.
  std::vector<std::string> with_quota = defaults;
  with_quota.push_back("-quota-bytes=1000");
  EXPECT_EQ(Failure(Admin({"admin", "retention", "set"}, with_quota)),
            "retention extension approval is not applicable");
  out = Ok({"admin", "retention", "set"}, defaults);
  EXPECT_EQ(Member(out, "organization_id"), org_);
  // Without an extension the quota member is left out of the output altogether, not printed as
  // zero.
  EXPECT_EQ(out.find("quota_bytes"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("extension_approved":false)"), std::string::npos) << out;
  // The flag now occurs twice, first with 30 and then with 20. The same set with 30 alone was just
  // accepted, so the refusal shows that the later value replaces the earlier one.
  std::vector<std::string> cold_short = defaults;
  cold_short.push_back("-cold-raw-days=20");
  EXPECT_EQ(Failure(Admin({"admin", "retention", "set"}, cold_short)),
            "retention policy input is invalid");

  // The Web Push key needs no configuration at all.
  const std::string key_file = dir_.Path("push.key");
  Outcome key = Skelmir({"admin", "web-push", "generate-key", "-output-file=" + key_file});
  ASSERT_EQ(key.status, 0) << key.err;
  // Comparing the whole line makes sure that the output names the file and carries no key
  // material.
  EXPECT_EQ(key.out, R"({"private_key_file":")" + key_file + "\"}\n");
  EXPECT_EQ(ModeOf(key_file), 0600u);
  auto scalar = config::LoadWebPushPrivateKey(key_file, {.require_root = RunningAsRoot()});
  ASSERT_TRUE(scalar) << scalar.error().message();
  // A P-256 private scalar must lie between 1 and the group order minus 1; deriving the public
  // point shows that the stored value is a usable key.
  EXPECT_TRUE(base::P256PublicPoint(*scalar));
  // Taken before the second run, so that an overwrite would show up as a difference even if the
  // run reports a failure.
  const std::string before = ReadFile(key_file);
  std::string again = Failure(Skelmir({"admin", "web-push", "generate-key", "-output-file=" + key_file}));
  EXPECT_EQ(again.rfind("create secret output: ", 0), 0u) << again;
  EXPECT_EQ(ReadFile(key_file), before);
}

// Checks locking, scope errors and the sensitive-field rule for queries, then one retention run.
// The order matters: the lock must be gone before the final migrate, and the viewer must be a
// member before being granted a role.
TEST_F(AdminCommandsTest, QueryAndRetentionRun) {
  Bootstrap();
  // The query text is handed over as the program's input, not as an argument, so it may contain
  // spaces, pipes and newlines.
  auto query = [&](const std::string& text, std::vector<std::string> flags) {
    std::vector<std::string> args{"query", "-config=" + config_};
    args.insert(args.end(), flags.begin(), flags.end());
    return Skelmir(args, text);
  };
  // A running server holds the lock shared: query works beside it, migrate
  // does not.
  auto server = storage::AcquireProcessLock(data_, false);
  // The test itself plays the running server by holding the lock while it starts the commands.
  ASSERT_TRUE(server);
  // The spaces in front and the newline behind the text must not disturb the parser.
  Outcome ok = query("  logs | where status >= 500 | limit 5\n", {Actor(), Org()});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out.rfind(R"({"version":1,"explain":)", 0), 0u) << ok.out;
  EXPECT_NE(ok.out.find(R"("rows":)"), std::string::npos) << ok.out;
  EXPECT_TRUE(ok.out.ends_with("}\n"));
  EXPECT_EQ(Failure(Skelmir({"migrate", "-config=" + config_, "-apply-retention"})),
            "Skelmir data directory is active in another process");
  // Released here, or the migrate at the end of the test would be refused like the one above.
  ASSERT_TRUE(server->Close());

  // Each case breaks the scope in another way: an actor that does not exist, a project without its
  // organization, an environment without its project, and a hierarchy without holes whose project
  // is unknown.
  struct Case {
    std::vector<std::string> flags;
    std::string want;
  } cases[] = {
      {{"-actor-user-id=AAAAAAAAAAAAAAAAAAAAAAAA", Org()},
       "actor is not authorized to query the requested scope"},
      {{Actor(), "-project-id=AAAAAAAAAAAAAAAAAAAAAAAA"}, "access: invalid scope"},
      {{Actor(), Org(), "-environment-id=AAAAAAAAAAAAAAAAAAAAAAAA"},
       "access: incomplete scope hierarchy"},
      {{Actor(), Org(), "-project-id=AAAAAAAAAAAAAAAAAAAAAAAA"},
       "identity: resource scope not found"},
  };
  // The query is one that is valid by itself, so the flags alone decide the result.
  for (const Case& c : cases) EXPECT_EQ(Failure(query("logs", c.flags)), c.want);

  // A member who may query but not read sensitive fields: unreviewed
  // attributes are sensitive, so filtering on one is refused for the viewer
  // and allowed for the owner.
  const std::string given = WriteSecretFile("viewer.password", "a-long-enough-password");
  std::string viewer = Ok({"admin", "user", "create"},
                          {"-username=viewer", "-email=viewer@example.com", "-display-name=Viewer",
                           "-password-file=" + given});
  const std::string viewer_id = Member(viewer, "user_id");
  const std::string token_file = dir_.Path("viewer.token");
  // The results of these two runs are not needed; Ok is called for its checks and for the
  // membership they create.
  Ok({"admin", "invitation", "create"},
     {Actor(), Org(), "-email=viewer@example.com", "-output-file=" + token_file});
  Ok({"admin", "invitation", "accept"},
     {"-user-id=" + viewer_id, "-invitation-file=" + token_file});
  {
    // The role is granted directly through the services on the same data directory. The block
    // closes them again before the next command opens the directory.
    auto services = identity::Services::Open(data_);
    ASSERT_TRUE(services) << services.error().message();
    auto bound = (*services)->access().Grant(
        base::Context::Background(),
        {.subject_kind = "user", .subject_id = viewer_id, .role = "organization.viewer",
         .scope = {.organization_id = org_}, .granted_by = operator_id_});
    ASSERT_TRUE(bound) << bound.error().message();
    ASSERT_TRUE((*services)->Close());
  }
  const std::string sensitive = R"(logs | where tenant == "acme")";
  // The plain query must succeed for the viewer. The refusal that follows is then about the
  // filtered field, not about membership or scope.
  EXPECT_EQ(query("logs", {"-actor-user-id=" + viewer_id, Org()}).status, 0);
  EXPECT_EQ(Failure(query(sensitive, {"-actor-user-id=" + viewer_id, Org()})),
            "query requires sensitive-field permission");
  Outcome owner = query(sensitive, {Actor(), Org()});
  EXPECT_EQ(owner.status, 0) << owner.err;

  // A retention run reports what it removed, after recovery.
  Outcome run = Skelmir({"migrate", "-config=" + config_, "-apply-retention"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The match stops at the opening quote of the start time, because the value changes from run to
  // run.
  EXPECT_EQ(run.out.rfind(R"({"version":1,"started_at":")", 0), 0u) << run.out;
  EXPECT_NE(run.out.find(R"("policy_events_removed":)"), std::string::npos) << run.out;
}

// Feeds one record through the store and takes its two attributes down different paths: tenant is
// rejected and region is activated. The rebuild at the end then replays that one batch.
TEST_F(AdminCommandsTest, DescriptorReviewAndRebuild) {
  Bootstrap();
  {
    // Seeds the store directly instead of through a server. Of the scope, only the organization id
    // comes from the bootstrap; p, e and s are plain literals, which is enough because the
    // commands below work on the whole organization.
    const base::Context ctx = base::Context::Background();
    const base::Time now = base::RealClock().Now().UTC();
    auto store = storage::Store::Open(data_);
    ASSERT_TRUE(store) << store.error().message();
    auto credential = (*store)->CreateSource(
        ctx, "web-1", {.organization_id = org_, .project_id = "p", .environment_id = "e",
                       .service_id = "s"});
    ASSERT_TRUE(credential) << credential.error().message();
    // The source id repeats the one the credential was created for.
    model::Batch batch{.version = 1, .source_id = "web-1", .stream_id = "app", .sequence = 1,
                       .observed_at = now, .signal = "logs"};
    // Two attributes are needed, since the test rejects one proposal and activates a descriptor
    // for the other field.
    batch.records.push_back({.timestamp = now, .name = "app.request",
                             .attributes = {{"tenant", "acme"}, {"region", "eu"}}});
    ASSERT_TRUE((*store)->Ingest(ctx, *credential, batch, now));
    // Closed before migrate opens the same data directory.
    ASSERT_TRUE((*store)->Close());
  }
  Outcome migrated = Skelmir({"migrate", "-config=" + config_});
  ASSERT_EQ(migrated.status, 0) << migrated.err;

  std::string list = Ok({"admin", "descriptors", "list"}, {Actor(), Org()});
  EXPECT_EQ(list.rfind(R"([{"proposal":{"descriptor":{"version":1,"signal":"logs",)", 0), 0u)
      << list;
  EXPECT_NE(list.find(R"("field":"tenant")"), std::string::npos) << list;
  EXPECT_NE(list.find(R"("status":"pending")"), std::string::npos) << list;

  // Rejecting twice succeeds; aliases print in their canonical form.
  const std::string rejected =
      R"({"organization_id":")" + org_ + R"(","signal":"logs","field":"tenant","status":"rejected"})" "\n";
  EXPECT_EQ(Ok({"admin", "descriptors", "reject"}, {Actor(), Org(), "-signal=logs", "-field=tenant"}),
            rejected);
  EXPECT_EQ(Ok({"admin", "descriptors", "reject"}, {Actor(), Org(), "-signal=logs", "-field=tenant"}),
            rejected);
  // The ingested record had no route attribute, so there is no proposal to reject. Unlike
  // repeating an earlier rejection, this is an error.
  EXPECT_EQ(Failure(Admin({"admin", "descriptors", "reject"},
                          {Actor(), Org(), "-signal=logs", "-field=route"})),
            "pending descriptor proposal not found");

  const std::string reviewed = dir_.Path("region.json");
  // No mode is passed, so this relies on the helper's default being 0600, the one mode that
  // activation accepts.
  config::WriteTestFile(
      reviewed,
      R"({"version":1,"signal":"logs","field":"region","type":"string","meaning":"Deployment region",)"
      R"("sensitivity":"internal","cardinality":"low","index":"exact","retention":"raw",)"
      R"("projection_version":1})");
  std::string activated =
      Ok({"admin", "descriptors", "activate"}, {Actor(), Org(), "-descriptor-file=" + reviewed});
  EXPECT_EQ(activated.rfind(R"({"organization_id":")" + org_ + R"(","signal":"logs","field":"region",)", 0),
            0u)
      << activated;

  // A rebuild replays the raw segment; with a retention run both reports
  // come in one object.
  Outcome both = Skelmir({"migrate", "-config=" + config_, "-rebuild-organization=" + org_,
                          "-approve-rebuild-organization=" + org_, "-apply-retention"});
  ASSERT_EQ(both.status, 0) << both.err;
  // One batch was ingested, which gives one raw segment to replay.
  EXPECT_EQ(both.out.rfind(R"({"rebuild":{"organization_id":")" + org_ + R"(","segments":1,)", 0), 0u)
      << both.out;
  // The activated descriptor is carried into the rebuilt projection.
  EXPECT_NE(both.out.find(R"("active_projection_version":2,)"), std::string::npos) << both.out;
  EXPECT_NE(both.out.find(R"(},"retention":{"version":1,)"), std::string::npos) << both.out;
}

// The first half runs before Bootstrap and expects failures that need no data directory. The
// second half imports and exports for real, and each successful import needs a slug that is not
// taken yet.
TEST_F(AdminCommandsTest, DashboardBundles) {
  // In the raw string the escapes stay as written, so the JSON decodes to the name Ops <1>. The
  // export below must escape the angle brackets again.
  const std::string bundle =
      R"({"version":2,"dashboard":{"slug":"ops","name":"Ops \u003c1\u003e","defaults":{"window":"1h"},)"
      R"("widgets":[{"key":"main","position":0,"title":"A","visualization":"table","size":"full",)"
      R"("inherit_filters":true,"query":{"kind":"local","text":"logs | limit 5"}}]}})";
  // Uses the real configuration, so it is called only after Bootstrap; the earlier runs name an
  // absent file instead.
  auto import = [&](const std::string& input, std::vector<std::string> flags) {
    std::vector<std::string> args{"import", "-config=" + config_};
    args.insert(args.end(), flags.begin(), flags.end());
    return Skelmir(args, input);
  };
  // The approval and the input are checked before the configuration.
  const std::string missing = "-config=" + dir_.Path("absent.json");
  EXPECT_EQ(Failure(Skelmir({"import", missing, "-organization-id=AAAAAAAAAAAAAAAAAAAAAAAA"},
                            bundle)),
            "dashboard import requires the exact organization identifier in approve-organization");
  // With neither flag both identifiers are empty and therefore equal, but equality of two empty
  // values must not count as approval.
  EXPECT_EQ(Failure(Skelmir({"import", missing}, bundle)),
            "dashboard import requires the exact organization identifier in approve-organization");
  const std::vector<std::string> approved{"-organization-id=AAAAAAAAAAAAAAAAAAAAAAAA",
                                          "-approve-organization=AAAAAAAAAAAAAAAAAAAAAAAA"};
  // Trailing content and excess size share this one message.
  const std::string size = "dashboard import must contain one JSON value no larger than 1 MiB";
  // Empty and blank inputs count as invalid JSON, and a second value or a stray character after
  // the bundle as too much input. The padded case is 1048577 bytes long, one over 1 MiB. The last
  // case is well-formed JSON but not an acceptable bundle.
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {"", "dashboard import JSON is invalid"},
      {" \n ", "dashboard import JSON is invalid"},
      {bundle + " {}", size},
      {bundle + "x", size},
      {bundle + std::string((1 << 20) + 1 - bundle.size(), ' '), size},
      {R"({"version":2,"extra":1})", "dashboard import JSON is invalid"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"import", missing};
    args.insert(args.end(), approved.begin(), approved.end());
    // At most 40 characters of the input are printed, which keeps a megabyte of padding out of the
    // failure message.
    EXPECT_EQ(Failure(Skelmir(args, c.input)), c.want) << c.input.substr(0, 40);
  }
  // Exactly 1 MiB is read; then the (absent) configuration fails.
  {
    std::vector<std::string> args{"import", missing};
    args.insert(args.end(), approved.begin(), approved.end());
    // The padding brings the input to 1048576 bytes. An error about the configuration shows that
    // the approval and the input have both passed.
    std::string next = Failure(Skelmir(args, bundle + std::string((1 << 20) - bundle.size(), ' ')));
    EXPECT_EQ(next.rfind("inspect configuration: ", 0), 0u) << next;
  }

  Bootstrap();
  // The organization is named twice on purpose: the import demands that the approval repeats the
  // identifier exactly.
  const std::vector<std::string> into{Actor(), Org(), "-approve-organization=" + org_};
  Outcome imported = import(bundle, into);
  ASSERT_EQ(imported.status, 0) << imported.err;
  // The dashboard id is generated, so only the text before and after it can be compared.
  EXPECT_EQ(imported.out.rfind(R"({"version":2,"organization_id":")" + org_ + R"(","dashboard_id":")", 0),
            0u)
      << imported.out;
  EXPECT_TRUE(imported.out.ends_with(R"(","slug":"ops"})" "\n")) << imported.out;
  EXPECT_FALSE(import(bundle, into).status == 0);  // the slug is taken now

  Outcome exported = Skelmir({"export", "-config=" + config_, Actor(), Org(), "-dashboard=ops"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  // The export is indented by two spaces, unlike the one-line output of import. This is an
  // ordinary literal, so the doubled backslash stands for the single one in the output.
  EXPECT_EQ(exported.out.rfind("{\n  \"version\": 2,\n  \"dashboard\": {\n    \"slug\": \"ops\",\n"
                               "    \"name\": \"Ops \\u003c1\\u003e\",\n", 0),
            0u)
      << exported.out;
  EXPECT_TRUE(exported.out.ends_with("\n}\n")) << exported.out;
  EXPECT_EQ(Failure(Skelmir({"export", "-config=" + config_,
                             "-actor-user-id=AAAAAAAAAAAAAAAAAAAAAAAA", Org(), "-dashboard=ops"})),
            "actor is not authorized to export dashboards for the requested organization");

  // A dashboard whose stored positions keep the gaps of the older schema
  // (0, 1, 2, 9) exports a bundle that imports again, in the same order.
  std::string widgets;
  for (int i = 0; i < 4; ++i) {
    // The comma goes in front of each widget but the first. For i = 2 this appends a comma and an
    // object with key w2, position 2 and title W2.
    widgets += std::string(i ? "," : "") + R"({"key":"w)" + std::to_string(i) +
               R"(","position":)" + std::to_string(i) + R"(,"title":"W)" + std::to_string(i) +
               R"(","visualization":"table","size":"full","inherit_filters":true,)"
               R"("query":{"kind":"local","text":"logs | limit 5"}})";
  }
  ASSERT_EQ(import(R"({"version":2,"dashboard":{"slug":"gaps","name":"Gaps","defaults":)"
                   R"({"window":"1h"},"widgets":[)" + widgets + "]}}",
                   into)
                .status,
            0);
  {
    // Moves w3 from position 3 to 9 in the database itself. The update names no dashboard, which
    // is enough here because the other dashboard has only a widget called main.
    auto control = base::SqliteDb::Open(data_ + "/control.sqlite");
    ASSERT_TRUE(control);
    ASSERT_TRUE(control->Exec("UPDATE dashboard_widgets SET position=9 WHERE portable_key='w3'"));
    ASSERT_TRUE(control->Close());
  }
  Outcome gaps = Skelmir({"export", "-config=" + config_, Actor(), Org(), "-dashboard=gaps"});
  ASSERT_EQ(gaps.status, 0) << gaps.err;
  // The stored 9 is exported as 3, so positions are numbered anew from the order of the widgets.
  // The space after the colon belongs to the indented format.
  EXPECT_NE(gaps.out.find(R"("position": 3)"), std::string::npos) << gaps.out;
  std::string again = gaps.out;
  // The slug gaps is taken, so the copy needs a new one. The searched text, with its quotes and
  // the space, is 14 characters long.
  again.replace(again.find(R"("slug": "gaps")"), 14, R"("slug": "gap2")");
  Outcome reimported = import(again, into);
  EXPECT_EQ(reimported.status, 0) << reimported.err;

  // The slug is new and the JSON complete, so what stands in the way is the project of the saved
  // query, which does not exist in this organization.
  const std::string elsewhere =
      R"({"version":2,"dashboard":{"slug":"ops2","name":"Ops","defaults":{"window":"1h"},)"
      R"("widgets":[{"key":"main","position":0,"title":"A","visualization":"table","size":"full",)"
      R"("inherit_filters":true,"query":{"kind":"shared","saved_query":"q1"}}]},)"
      R"("saved_queries":[{"id":"q1","name":"Errors","description":"","query":"logs",)"
      R"("scope":{"project_id":"AAAAAAAAAAAAAAAAAAAAAAAA"}}]})";
  EXPECT_EQ(Failure(import(elsewhere, into)),
            "dashboard import references an unavailable resource scope");
}

// Runs without Bootstrap. Each failure but the last of the activations must come from the
// descriptor file itself, since the configuration named here does not exist.
TEST_F(AdminCommandsTest, ReviewedDescriptorFileChecks) {
  const std::string descriptor =
      R"({"version":1,"signal":"logs","field":"tenant","type":"string","meaning":"Tenant name",)"
      R"("sensitivity":"internal","cardinality":"medium","index":"exact","retention":"raw",)"
      R"("projection_version":1})";
  const std::string path = dir_.Path("descriptor.json");
  // These checks come before the configuration is read.
  const std::string missing = "-config=" + dir_.Path("absent.json");
  // Writes the same path anew for each case and returns the error text, so a case differs from the
  // others only in content and mode.
  auto activate = [&](const std::string& content, mode_t mode = 0600) {
    config::WriteTestFile(path, content, mode);
    return Failure(Skelmir({"admin", "descriptors", "activate", missing,
                            "-descriptor-file=" + path}));
  };
  const std::string private_file =
      "reviewed descriptor must be a private regular non-symlink file no larger than 64 KiB";
  EXPECT_EQ(activate(descriptor, 0644), private_file);
  // One byte is below the minimum of two, so this fails as a file and is not parsed as JSON.
  EXPECT_EQ(activate("{"), private_file);
  // The file is 65537 bytes long, one over the limit.
  EXPECT_EQ(activate(descriptor + std::string(65537 - descriptor.size(), ' ')), private_file);
  // The padding brings the text to 65535 bytes and the x to 65536, which the size check still
  // allows. The stray character is therefore found by the check for a single value.
  EXPECT_EQ(activate(descriptor + std::string(65535 - descriptor.size(), ' ') + "x"),
            "reviewed descriptor JSON must contain one value");
  EXPECT_EQ(activate(R"({"version":1,"extra":true})"), "reviewed descriptor JSON is invalid");
  std::string bad_type = descriptor;
  // The quotes are part of the match, which makes it 8 characters long and ties it to the type
  // value. The result still decodes, so it is the validation that refuses it.
  bad_type.replace(bad_type.find("\"string\""), 8, "\"text\"");
  EXPECT_EQ(activate(bad_type), "reviewed descriptor: descriptor type is invalid");
  std::string high_exact = descriptor;
  // The first occurrence of medium is the cardinality. With the index left at exact, this is the
  // combination that validation refuses.
  high_exact.replace(high_exact.find("medium"), 6, "high");
  EXPECT_EQ(activate(high_exact),
            "reviewed descriptor: high-cardinality exact indexes require a reviewed exception");
  EXPECT_EQ(Failure(Skelmir({"admin", "descriptors", "activate", missing,
                             "-descriptor-file=relative.json"})),
            "reviewed descriptor path must be absolute and clean");
  // Past the file checks, the configuration is what fails next.
  std::string next = activate(descriptor);
  EXPECT_EQ(next.rfind("inspect configuration: ", 0), 0u) << next;

  // Signals are compared with their case, so Logs is not logs. The absent configuration shows that
  // this check, too, comes before it is read.
  EXPECT_EQ(Failure(Skelmir({"admin", "descriptors", "reject", missing, "-signal=Logs",
                             "-field=route"})),
            "descriptor signal is invalid");
}

}  // namespace
}  // namespace skelmir::cmd
