#include "cmd/run.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/format.h"
#include "base/text.h"
#include "version/version.h"

#ifndef SKELMIR_VERSION
#define SKELMIR_VERSION "0.0.0"
#endif
#ifndef SKELMIR_COMMIT
#define SKELMIR_COMMIT "0000000000000000000000000000000000000000"
#endif
#ifndef SKELMIR_BUILD_DATE
#define SKELMIR_BUILD_DATE "1970-01-01T00:00:00Z"
#endif

#if defined(__clang__)
#define SKELMIR_TOOLCHAIN "clang " __clang_version__
#elif defined(__GNUC__)
#define SKELMIR_TOOLCHAIN "gcc " __VERSION__
#else
#define SKELMIR_TOOLCHAIN "unknown"
#endif

namespace skelmir::cmd {
namespace {

using Args = std::vector<std::string>;
using Command = base::Status (*)(const Args& rest);

// Writes all of `text` to a file descriptor; a failed write is an error so
// that output lost to a closed pipe does not pass for success.
base::Status WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Sprintf("write output: %s", std::strerror(errno)));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Status RunVersion(const Args& rest) {
  const version::Info info =
      version::MakeInfo(SKELMIR_VERSION, SKELMIR_COMMIT, SKELMIR_BUILD_DATE, SKELMIR_TOOLCHAIN);
  auto out = version::RunCommand(info, rest);
  if (!out) return base::Fail(out.error());
  return WriteAll(STDOUT_FILENO, *out);
}

// Commands whose implementation has not been wired into the entry yet.
base::Status NotAvailable(std::string_view name) {
  return base::Fail(
      base::Sprintf("command %s is not available in this build", base::Quote(name).c_str()));
}

struct CommandEntry {
  const char* name;
  Command run;  // null until the command is wired in
};

// Every command name the entry knows, in the order of the usage message.
constexpr CommandEntry kCommands[] = {
    {"check", nullptr},  {"server", nullptr},     {"vorn-candidate", nullptr}, {"agent", nullptr},
    {"admin", nullptr},  {"migrate", nullptr},    {"query", nullptr},          {"export", nullptr},
    {"import", nullptr}, {"version", RunVersion},
};

}  // namespace

base::Status Run(const Args& args) {
  if (args.empty()) {
    const char* listen = std::getenv("SKELMIR_VORN_CANDIDATE_LISTEN");
    if (listen != nullptr && listen[0] != '\0') return NotAvailable("vorn-candidate");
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
    if (entry.run == nullptr) return NotAvailable(name);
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
