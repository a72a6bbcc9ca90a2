/*
 * Turns the argument list into one call of a command function. Run looks the first argument up in
 * a fixed table and hands the rest to the matching entry; with no arguments, an environment
 * variable may start the candidate server instead. Failures travel back as Status values to Main,
 * which prints them and sets the exit status.
 */
#include "cmd/run.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "cmd/build_info.h"
#include "cmd/commands.h"
#include "cmd/output.h"
#include "cmd/server_command.h"
#include "version/version.h"


#if defined(__clang__)
// Clang also defines __GNUC__, so it has to be tested before GCC.
#define SKELMIR_TOOLCHAIN "clang " __clang_version__
#elif defined(__GNUC__)
#define SKELMIR_TOOLCHAIN "gcc " __VERSION__
#else
#define SKELMIR_TOOLCHAIN "unknown"
#endif

namespace skelmir::cmd {
namespace {

using Command = base::Status (*)(const Args& rest);

base::Status RunVersion(const Args& rest) {
  const version::Info info =
      version::MakeInfo(SKELMIR_VERSION, SKELMIR_COMMIT, SKELMIR_BUILD_DATE, SKELMIR_TOOLCHAIN);
  auto out = version::RunCommand(info, rest);
  if (!out) return base::Fail(out.error());
  // A failed write to standard output becomes the command's own failure.
  return WriteAll(STDOUT_FILENO, *out);
}

struct CommandEntry {
  const char* name;
  Command run;
};

// Every command name the entry knows, in the order of the usage message.
constexpr CommandEntry kCommands[] = {
    {"check", CheckCommand},   {"server", ServerCommand},   {"vorn-candidate", CandidateCommand},
    {"agent", AgentCommand},   {"admin", AdminCommand},     {"migrate", MigrateCommand},
    {"query", QueryCommand},   {"export", ExportCommand},   {"import", ImportCommand},
    {"version", RunVersion},
};

}  // namespace

base::Status NotAvailable(const std::string& name) {
  return base::Fail(name + " is not available in this build");
}

base::Status Run(const Args& args) {
  if (args.empty()) {
    // Read only when there are no arguments; a variable set to nothing counts as unset.
    const char* listen = std::getenv("SKELMIR_VORN_CANDIDATE_LISTEN");
    if (listen != nullptr && listen[0] != '\0') return CandidateFromEnvironment(listen);
    // These names are written out separately from kCommands, so a new command must be added in
    // both places.
    return base::Fail(
        "command required: check, server, vorn-candidate, agent, admin, migrate, query, export, "
        "import, version");
  }
  const std::string& name = args[0];
  for (const CommandEntry& entry : kCommands) {
    if (name != entry.name) continue;
    // The candidate server takes no arguments at all, not even flags.
    if (name == "vorn-candidate" && args.size() > 1) {
      return base::Fail("vorn-candidate accepts no arguments");
    }
    // Drops the name: {"query", "-x"} passes {"-x"}, and {"query"} passes an empty list.
    return entry.run(Args(args.begin() + 1, args.end()));
  }
  return base::Fail("unknown command " + base::Quote(name));
}

int Main(const Args& args) {
  auto status = Run(args);
  if (status) return 0;
  // Nothing else can be reported if standard error itself fails.
  (void)WriteAll(STDERR_FILENO, "skelmir: " + status.error().message() + "\n");
  return 1;
}

}  // namespace skelmir::cmd
