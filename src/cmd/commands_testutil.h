// A harness for the command tests: runs the built executable against
// temporary configuration files and data directories and captures what it
// prints.
#ifndef SKELMIR_CMD_COMMANDS_TESTUTIL_H_
#define SKELMIR_CMD_COMMANDS_TESTUTIL_H_

#include <sys/types.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "testutil/temp_dir.h"

namespace skelmir::cmd {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// Permission bits (and setuid/sticky bits) without following a link; 0 when absent.
mode_t ModeOf(const std::string& path);

// Whether the tests run as root. Files a non-root user writes cannot be
// owned by root, so the commands' ownership rules can only be met as root:
// tests of those rules skip otherwise.
bool RunningAsRoot();

// `args` as the commands must be given them by the current user: unchanged
// as root; otherwise the development flag that accepts configuration and
// secret files owned by the user follows the first -config= argument
// (unless the arguments already choose a configuration policy).
std::vector<std::string> AsThisUser(const std::vector<std::string>& args);

// Starts the executable with `args` (passed through AsThisUser), its standard streams opened on the
// three paths and the environment changed by `env` (an empty value removes
// the variable); -1 (and a test failure) when it cannot be started.
pid_t SpawnSkelmir(const std::vector<std::string>& args, const std::string& in_path,
                   const std::string& out_path, const std::string& err_path,
                   const std::map<std::string, std::string>& env);

// Runs the executable with `args`, `input` on standard input and the
// environment changed by `env` (an empty value removes the variable).
// `scratch` holds the captured streams.
Outcome RunSkelmir(const std::string& scratch, const std::vector<std::string>& args,
            const std::string& input = "", const std::map<std::string, std::string>& env = {});

// The error text of a failed command, checking the failure's shape: status
// 1, nothing on standard output, one "skelmir: " line on standard error.
std::string Failure(const Outcome& o);

// The value of member `name` of the JSON object `line` (texts unquoted,
// other values as compact JSON); "" when absent.
std::string Member(const std::string& line, std::string_view name);

class CommandsTest : public ::testing::Test {
 protected:
  // Writes a valid configuration whose data directory is data_.
  void SetUp() override;
  Outcome Skelmir(std::vector<std::string> args, const std::string& input = "",
                  const std::map<std::string, std::string>& env = {});
  // The command words, -config=config_, then `flags`.
  Outcome Admin(std::vector<std::string> words, std::vector<std::string> flags);
  // `admin bootstrap` of the first operator ("operator", op@example.com) with
  // its password generated into `password_file`.
  Outcome BootstrapOperator(const std::string& password_file);
  // A one-line secret file (mode 0600) in the scratch directory.
  std::string WriteSecretFile(const std::string& name, const std::string& value);

  testutil::ScopedTempDir dir_;
  std::string data_;
  std::string config_;
};

}  // namespace skelmir::cmd

#endif  // SKELMIR_CMD_COMMANDS_TESTUTIL_H_
