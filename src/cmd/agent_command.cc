// The `agent` command (collect and deliver, once or at every flush
// interval until SIGINT or SIGTERM) and `agent enroll` (a one-time token
// turned into a stored source credential).
#include <unistd.h>

#include <chrono>
#include <thread>

#include "agent/runner.h"
#include "agentclient/enroll_store.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "cmd/commands.h"
#include "cmd/output.h"
#include "cmd/stop_signals.h"
#include "config/agent_config.h"
#include "config/private_file.h"
#include "config/strict_file.h"

namespace skelmir::cmd {
namespace {

// The agent reads its configuration and credential, opens a runner and then either performs one
// cycle or hands the runner to RunLoop. There the calling thread runs the cycles while a second
// thread waits for a stop signal and cancels the context they share. Enrollment comes before all
// this: it trades a token for a credential stored at the configured path, which is where the agent
// looks unless a flag overrides it.
constexpr char kDefaultAgentConfig[] = "/etc/dovrane-skelmir/agent.json";

// Wall-clock time, passed to each cycle. RunLoop keeps its schedule on the steady clock instead,
// so setting the system clock does not shift the ticks.
base::Time NowUTC() { return base::RealClock().Now().UTC(); }

// Runs cycles until the first SIGINT or SIGTERM; failed cycles are logged.
base::Status RunLoop(agent::Runner& runner, base::Duration period) {
  StopSignals signals;
  // Installed before the watcher starts, so that a failure can return while there is no thread to
  // join.
  if (base::Status s = signals.Install(); !s) return s;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The thread uses `signals` by reference, so it must be joined before this function returns;
  // `cancel` is its own copy.
  std::thread watcher([&signals, cancel = cancel] {
    signals.Wait();
    cancel();
  });
  // The due time of the current tick. It starts at now, so the first cycle runs at once.
  auto next = std::chrono::steady_clock::now();
  while (true) {
    base::Status cycle = runner.RunOnce(ctx, NowUTC());
    // A failure does not end the loop, since the next tick tries again. An error that arrives
    // after cancellation is taken as part of stopping and is not logged.
    if (!cycle && !ctx.Done()) base::Log("skelmir agent cycle: " + cycle.error().message());
    if (ctx.Done()) break;
    // Missed ticks collapse into one: a cycle longer than the period is
    // followed at once by the next.
    next += std::chrono::nanoseconds(period);
    auto now = std::chrono::steady_clock::now();
    // With a period of 10 s and a first tick at 0, a cycle of 3 s leaves 7 s to wait. One of 25 s
    // finds the tick at 10 already past, so the next starts at 25 and the one after is due at 35.
    if (next < now) next = now;
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count();
    // Waiting on the context and not in a plain sleep lets a signal end the loop without sitting
    // out the period.
    if (ctx.WaitFor(wait)) break;
  }
  // The loop ends only when the context is cancelled, and only the watcher cancels it, so the
  // thread is already finishing and this does not hang.
  watcher.join();
  signals.Restore();
  return base::Ok();
}

// The configuration and the token are both read and checked before the server is contacted, so a
// local mistake does not use up the one-time token.
base::Status AgentEnrollCommand(const Args& args) {
  base::FlagSet flags("agent enroll");
  std::string config_path, enrollment_file;
  bool dev = false;
  flags.StringVar(&config_path, "config", kDefaultAgentConfig, "absolute agent configuration path");
  flags.StringVar(&enrollment_file, "enrollment-file", "", "absolute private enrollment-token file");
  flags.BoolVar(&dev, "development-allow-nonroot-config", false,
                "allow non-root config and enrollment ownership for local development");
  if (base::Status s = flags.Parse(args); !s) return s;
  if (!flags.Args().empty()) return base::Fail("agent enroll accepts no positional arguments");
  config::FilePolicy policy{.require_root = !dev};
  base::Result<config::Agent> cfg = config::LoadAgent(config_path, policy);
  if (!cfg) return base::Fail(cfg.error());
  base::Result<std::string> token = config::LoadEnrollmentToken(enrollment_file, policy);
  if (!token) return base::Fail(token.error());

  // Gives back the source identifier alone. The credential goes to the configured file and is not
  // printed.
  base::Result<std::string> source = agentclient::EnrollAndStore(
      base::Context::Background(), cfg->server_url, *token, cfg->credential_file);
  if (!source) return base::Fail(source.error());
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.StringMember("source_id", *source);
  w.EndObject();
  out.push_back('\n');
  return WriteAll(STDOUT_FILENO, out);
}

}  // namespace

base::Status AgentCommand(const Args& args) {
  // Recognized only as the first argument. In `agent --once enroll` the word is left over as a
  // positional argument and is refused below.
  if (!args.empty() && args.front() == "enroll") {
    return AgentEnrollCommand(Args(args.begin() + 1, args.end()));
  }
  base::FlagSet flags("agent");
  std::string config_path, credential_file;
  bool systemd = false, once = false, dev = false;
  flags.StringVar(&config_path, "config", kDefaultAgentConfig, "absolute agent configuration path");
  flags.StringVar(&credential_file, "credential-file", "",
                  "absolute credential path overriding credential_file");
  flags.BoolVar(&systemd, "systemd-credentials", false,
                "read config and credential from CREDENTIALS_DIRECTORY");
  flags.BoolVar(&once, "once", false, "run one collect-and-deliver cycle");
  flags.BoolVar(&dev, "development-allow-nonroot-config", false,
                "allow non-root config and credential ownership for local development");
  if (base::Status s = flags.Parse(args); !s) return s;
  if (!flags.Args().empty()) return base::Fail("agent accepts no positional arguments");

  config::FilePolicy policy{.require_root = !dev};
  if (systemd) {
    // The systemd policy replaces the whole policy built above, so the development flag would be
    // silently lost; the pair is refused instead.
    if (dev) {
      return base::Fail(
          "systemd-credentials and development-allow-nonroot-config are mutually exclusive");
    }
    base::Result<config::FilePolicy> p = config::SystemdCredentialPolicy();
    if (!p) return base::Fail(p.error());
    policy = *p;
  }
  base::Result<config::Agent> cfg = config::LoadAgent(config_path, policy);
  if (!cfg) return base::Fail(cfg.error());
  // The command-line path wins over the configured one. It is copied out here because the
  // configuration is moved into the runner below.
  std::string credential_path = credential_file.empty() ? cfg->credential_file : credential_file;
  base::Result<std::string> credential = config::LoadCredential(credential_path, policy);
  if (!credential) return base::Fail(credential.error());
  // Also copied before the move, for RunLoop to use.
  base::Duration period = cfg->flush_every;
  base::Result<agent::Runner> runner = agent::Runner::Open(*credential, std::nullopt, std::move(*cfg));
  if (!runner) return base::Fail(runner.error());
  runner->SetNoticeSink([](const std::string& line) { base::Log("skelmir agent: " + line); });
  // A single cycle returns its own status, so a failure becomes the command's failure, whereas
  // RunLoop only logs it. No stop signals are installed on this path.
  if (once) return runner->RunOnce(base::Context::Background(), NowUTC());
  return RunLoop(*runner, period);
}

}  // namespace skelmir::cmd
