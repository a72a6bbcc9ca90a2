/*
 * Runs the built executable as a child process and turns what it leaves behind into values a test
 * can compare. SpawnSkelmir starts it with files as its standard streams; RunSkelmir adds the wait
 * and reads those files into an Outcome, which Failure and Member then take apart. The fixture
 * methods at the end supply the configuration path and scratch directory. Arguments pass through
 * AsThisUser on the way, so the same test works for root and for an ordinary user.
 */
#include "cmd/commands_testutil.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/json_reader.h"
#include "config/config_testutil.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace skelmir::cmd {

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so a caller may poll for one that does
  // not exist yet.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link reports its own mode. A file that is missing
  // gives 0.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // Drops the file type and keeps the permission and special bits: 0100600 becomes 0600.
  return st.st_mode & 07777;
}

bool RunningAsRoot() { return ::geteuid() == 0; }

std::vector<std::string> AsThisUser(const std::vector<std::string>& args) {
  if (RunningAsRoot()) return args;
  for (const std::string& a : args) {
    // A test that chooses one of these modes itself gets its arguments back unchanged.
    if (a == "-development-allow-nonroot-config" || a == "-systemd-credential-config") return args;
  }
  std::vector<std::string> out;
  out.reserve(args.size() + 1);
  bool added = false;
  for (const std::string& a : args) {
    out.push_back(a);
    // The flag goes right behind the first -config= and is added once, so it stays ahead of later
    // positional words: "migrate -config=F now" keeps "now" last. Without -config= nothing is
    // added.
    if (!added && a.rfind("-config=", 0) == 0) {
      out.push_back("-development-allow-nonroot-config");
      added = true;
    }
  }
  return out;
}

pid_t SpawnSkelmir(const std::vector<std::string>& args, const std::string& in_path,
                   const std::string& out_path, const std::string& err_path,
                   const std::map<std::string, std::string>& env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // A name the test sets is not inherited, so the child does not get two entries for it. An
    // empty value is then skipped below, which leaves the variable unset.
    if (env.count(name) == 0) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (!value.empty()) env_text.push_back(name + "=" + value);
  }
  const std::vector<std::string> run_args = AsThisUser(args);
  std::vector<char*> argv{const_cast<char*>(SKELMIR_BINARY)};
  // argv holds pointers into run_args, so that vector must stay alive and unchanged until the
  // spawn call returns.
  for (const std::string& a : run_args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete; a later push_back could move the strings
  // they refer to.
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself. On success the caller owns the child and must
  // wait for it.
  int rc = posix_spawn(&pid, SKELMIR_BINARY, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "spawn failed: " << rc;
    return -1;
  }
  return pid;
}

Outcome RunSkelmir(const std::string& scratch, const std::vector<std::string>& args,
            const std::string& input, const std::map<std::string, std::string>& env) {
  const std::string in_path = scratch + "/.stdin";
  const std::string out_path = scratch + "/.stdout";
  const std::string err_path = scratch + "/.stderr";
  config::WriteTestFile(in_path, input);
  Outcome outcome;
  pid_t pid = SpawnSkelmir(args, in_path, out_path, err_path, env);
  if (pid < 0) return outcome;
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // A child ended by a signal gets -1, which no normal exit status can equal.
  outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  outcome.out = ReadFile(out_path);
  outcome.err = ReadFile(err_path);
  return outcome;
}

std::string Failure(const Outcome& o) {
  // These checks do not stop the test; the text is still returned, so the caller's comparison
  // fails with the actual message.
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_EQ(o.out, "");
  std::string err = o.err;
  const std::string prefix = "skelmir: ";
  if (err.rfind(prefix, 0) != 0 || err.empty() || err.back() != '\n') return "<malformed> " + err;
  // Removes the prefix and one final newline: "skelmir: x\n" has 11 characters, and 11 - 9 - 1
  // leaves 1.
  return err.substr(prefix.size(), err.size() - prefix.size() - 1);
}

std::string Member(const std::string& line, std::string_view name) {
  auto doc = base::JsonDocument::Parse(line);
  if (!doc) return "<invalid json>";
  std::string value;
  auto st = doc->root().ForEachMember([&](std::string_view n, const base::JsonValue& v) {
    if (n == name) {
      auto s = v.GetString();
      // A string is returned without its quotes and any other value as compact JSON, so the number
      // 2 reads as "2". A name that is not found leaves the result empty.
      value = s ? std::string(*s) : v.ToCompactJson();
    }
    return base::Ok();
  });
  return st ? value : "<invalid object>";
}

void CommandsTest::SetUp() {
  // Only the path is set; the directory is left for the command to create, which lets tests check
  // that a failed one did not.
  data_ = dir_.Path("data");
  config_ = dir_.Path("server.json");
  config::WriteTestFile(config_, config::ValidServerJson(data_));
}

Outcome CommandsTest::Skelmir(std::vector<std::string> args, const std::string& input,
                              const std::map<std::string, std::string>& env) {
  return RunSkelmir(dir_.path(), args, input, env);
}

Outcome CommandsTest::Admin(std::vector<std::string> words, std::vector<std::string> flags) {
  std::vector<std::string> args = std::move(words);
  // The configuration goes between the command words and the flags, because the words must come
  // first to select the subcommand.
  args.push_back("-config=" + config_);
  args.insert(args.end(), flags.begin(), flags.end());
  return Skelmir(args);
}

Outcome CommandsTest::BootstrapOperator(const std::string& password_file) {
  return Admin({"admin", "bootstrap"},
               {"-username=operator", "-email=op@example.com", "-display-name=Operator",
                "-generate-password-file=" + password_file});
}

std::string CommandsTest::WriteSecretFile(const std::string& name, const std::string& value) {
  std::string path = dir_.Path(name);
  config::WriteTestFile(path, value + "\n");
  return path;
}

}  // namespace skelmir::cmd
