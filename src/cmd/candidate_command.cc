// The deployment candidate: a liveness answer, a readiness answer and a
// one-line page with fixed security headers. It reads no configuration,
// opens no data directory and calls no peer.
#include <memory>
#include <string>

#include "base/log.h"
#include "cmd/listen_address.h"
#include "cmd/server_command.h"
#include "cmd/stop_signals.h"
#include "httpcore/listener.h"
#include "httpcore/router.h"

namespace skelmir::cmd {
namespace {

// Serves three fixed plain-text answers until a stop signal arrives. The table of paths becomes a
// router, which is wrapped in a handler that adds the security headers and is then given to a
// listener. There are two ways in: the command binds a fixed port on every IPv4 interface, while
// the environment setting may name only a loopback address. Both end in ServeCandidate, which
// blocks for the life of the process's service.
constexpr base::Duration kCandidateDrain = 5 * base::kSecond;

struct FixedAnswer {
  const char* path;
  const char* body;
};

constexpr FixedAnswer kAnswers[] = {
    {"/healthz", "ok\n"},
    {"/readyz", "ready\n"},
    {"/{$}", "Dovrane Skelmir candidate\n"},
};

void SetCandidateHeaders(httpmsg::Response& res) {
  res.headers.Set("Cache-Control", "no-store");
  res.headers.Set("Content-Security-Policy",
                  "default-src 'none'; base-uri 'none'; form-action 'none'; "
                  "frame-ancestors 'none'");
  res.headers.Set("Cross-Origin-Opener-Policy", "same-origin");
  res.headers.Set("Permissions-Policy", "camera=(), geolocation=(), microphone=()");
  res.headers.Set("Referrer-Policy", "no-referrer");
  res.headers.Set("X-Content-Type-Options", "nosniff");
}

base::Result<httpmsg::Handler> CandidateHandler() {
  auto router = std::make_shared<httpcore::Router>();
  for (const FixedAnswer& answer : kAnswers) {
    // Each route's lambda captures its own copy of the body, so an answer does not depend on the
    // loop variable.
    const std::string body = answer.body;
    // A GET pattern also serves HEAD; the listener drops the body of a HEAD
    // answer and keeps its Content-Length.
    auto ok = router->Handle(std::string("GET ") + answer.path,
                             [body](const httpmsg::Request&, httpmsg::Response& res) {
                               res.status = 200;
                               res.headers.Set("Content-Type", "text/plain; charset=utf-8");
                               res.headers.Set("Content-Length", std::to_string(body.size()));
                               res.body = body;
                             });
    // One refused pattern fails the whole handler, so the candidate does not start with part of
    // its table.
    if (!ok) return base::Fail(ok.error());
  }
  // The lambda shares ownership of the router, which keeps it alive after this function returns.
  // The headers are set before routing, so they do not depend on which path matches.
  return httpmsg::Handler([router](const httpmsg::Request& req, httpmsg::Response& res) {
    SetCandidateHeaders(res);
    router->Serve(req, res);
  });
}

base::Status ServeCandidate(const ListenAddress& address) {
  auto handler = CandidateHandler();
  if (!handler) return base::Fail(handler.error());
  httpcore::ListenerOptions options;
  options.read_header_timeout = 5 * base::kSecond;
  options.read_timeout = 10 * base::kSecond;
  options.write_timeout = 10 * base::kSecond;
  options.idle_timeout = 30 * base::kSecond;
  options.max_header_bytes = 16384;
  options.io_threads = 1;
  options.worker_threads = 2;
  StopSignals signals;
  // Signal handling is set up before the port is taken, so a failure here returns without having
  // listened.
  if (auto ok = signals.Install(); !ok) return ok;
  // Listening failures are the command's failure as they are.
  auto listener = httpcore::Listener::Listen(address.host, address.port, *handler, options);
  if (!listener) return base::Fail(listener.error());
  (*listener)->Start();
  signals.Wait();
  // The result is held back so that signal handling is restored even when the shutdown reports an
  // error. Open requests get up to five seconds.
  base::Status stopped = (*listener)->Shutdown(kCandidateDrain);
  signals.Restore();
  return stopped;
}

}  // namespace

base::Status CandidateCommand(const Args& args) {
  // Flags count as arguments too, so even -h is refused.
  if (!args.empty()) return base::Fail("vorn-candidate accepts no arguments");
  return ServeCandidate(ListenAddress{.host = "0.0.0.0", .port = 8093});
}

base::Status CandidateFromEnvironment(std::string_view listen) {
  auto address = ParseLoopbackAddress(
      listen, "SKELMIR_VORN_CANDIDATE_LISTEN must be a loopback IP address with a nonzero port");
  if (!address) return base::Fail(address.error());
  return ServeCandidate(*address);
}

}  // namespace skelmir::cmd
