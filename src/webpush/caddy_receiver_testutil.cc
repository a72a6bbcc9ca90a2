/*
 * Runs a real caddy process as a push service for tests and reads its log to learn what it
 * received. Start picks two ports, writes a configuration into the temporary directory, spawns
 * caddy and polls until both ports answer. Hooks then points a client at one of the ports, and
 * Requests parses the access entries from the log. Call Start first, because Hooks hands out the
 * root certificate that Start reads. The destructor stops the process.
 */
#include "webpush/caddy_receiver_testutil.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"

extern char** environ;

namespace skelmir::webpush::testing {
namespace {

std::string Body(size_t n) { return std::string(n, 'b'); }

// Binds to port 0 so that the kernel picks a port, reads it back, and closes the socket so that
// caddy can bind it. Returns 0 if binding or reading fails.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// The text value of the first `"name":"…"` member of a JSON log line.
std::string Member(const std::string& line, const std::string& name) {
  std::string key = "\"" + name + "\":\"";
  size_t at = line.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return line.substr(at, line.find('"', at) - at);
}

int StatusOf(const std::string& line) {
  // Takes the last match in the line; 9 is the length of the quoted name with its colon. Returns 0
  // when there is no status.
  size_t at = line.rfind("\"status\":");
  return at == std::string::npos ? 0 : std::atoi(line.c_str() + at + 9);
}

}  // namespace

CaddyReceiver::CaddyReceiver() = default;

CaddyReceiver::~CaddyReceiver() {
  // The guard matters: kill with -1 would signal every process the user may signal. Waiting here
  // means caddy has exited before dir_ is destroyed, since members go after this body.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

base::Status CaddyReceiver::Start() {
  port_ = FreePort();
  h2_only_port_ = FreePort();
  // The first port is released before the second is chosen, so the kernel may hand out the same
  // one twice.
  if (port_ == 0 || h2_only_port_ == 0 || port_ == h2_only_port_) return base::Fail("no free port");
  const std::string& dir = dir_.path();
  // Access entries go to caddy's own output, which is kept in caddy.log.
  const std::string log = "\tlog\n";
  std::ostringstream config;
  config << "{\n\tadmin off\n\tauto_https disable_redirects\n\tskip_install_trust\n\tstorage file_system "
         << dir << "/caddy\n}\n"
         << "https://push.example.com:" << port_ << " {\n\tbind 127.0.0.1\n\ttls internal\n" << log;
  for (int status : {201, 404, 410}) {
    config << "\thandle /long" << status << "* {\n\t\trespond \"" << Body(6000) << "\" " << status << "\n\t}\n";
  }
  config << "\trespond \"ok\" 201\n}\n"
         << "https://push.example.com:" << h2_only_port_ << " {\n\tbind 127.0.0.1\n\ttls internal {\n\t\talpn h2\n\t}\n"
         << log << "\trespond \"ok\" 201\n}\n";
  if (auto st = base::WriteFileAtomic(dir + "/Caddyfile", config.str()); !st) return st;

  std::string caddyfile = dir + "/Caddyfile", out = dir + "/caddy.log";
  // Keeps caddy's home and data inside the temporary directory. The inherited values are skipped
  // below so that no second HOME competes with this one.
  std::vector<std::string> env_text = {"HOME=" + dir, "XDG_DATA_HOME=" + dir + "/xdg",
                                       "XDG_CONFIG_HOME=" + dir + "/xdg"};
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_")) env_text.emplace_back(entry);
  }
  std::vector<char*> envp;
  // These pointers reach into env_text, which must not grow from here on, because growing could
  // move the strings.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {"caddy", "run", "--config", caddyfile, "--adapter", "caddyfile"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int rc = posix_spawnp(&pid_, "caddy", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // After a failed spawn the pid is unspecified; -1 keeps the destructor from signalling an
    // unrelated process.
    pid_ = -1;
    return base::Fail("caddy cannot be started (it is installed by scripts/setup)");
  }

  // Caddy writes its root, then issues the site certificate: wait for both,
  // as seen by a client.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Endpoint ready = *ValidateEndpoint("https://push.example.com/ready");
  for (uint16_t port : {port_, h2_only_port_}) {
    for (;;) {
      // The file may not exist yet, so a failed read just means another round. Once read, the root
      // serves the second port too.
      if (root_pem_.empty()) {
        auto root = base::ReadFileBounded(dir + "/caddy/pki/authorities/local/root.crt", 1 << 16);
        if (root) root_pem_ = *root;
      }
      if (!root_pem_.empty()) {
        // Built anew for each try, so that its hooks carry the root as it stands now.
        auto status = NewSafeClient(base::kSecond, Hooks(port))->Post(base::Context(), ready, {}, "x");
        if (status && *status == 201) break;
      }
      int exited = 0;
      // This call has already reaped the process, so pid_ is cleared to stop the destructor from
      // signalling a pid that may since be reused.
      if (::waitpid(pid_, &exited, WNOHANG) == pid_) {
        pid_ = -1;
        auto text = base::ReadFileBounded(out, 1 << 16);
        return base::Fail("caddy stopped: " + text.value_or(""));
      }
      if (std::chrono::steady_clock::now() > until) return base::Fail("caddy did not answer");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return base::Ok();
}

DialHooks CaddyReceiver::Hooks(uint16_t port, int* dials) const {
  DialHooks hooks;
  hooks.resolve = [](const base::Context&, const std::string&) -> base::Result<std::vector<base::IpAddr>> {
    return std::vector<base::IpAddr>{*base::IpAddr::Parse("8.8.8.8")};
  };
  // The counter is captured as a pointer, so it must outlive the hooks.
  hooks.connect_to = [port, dials](const base::IpAddr&, uint16_t) {
    if (dials != nullptr) ++*dials;
    return std::pair<std::string, uint16_t>("127.0.0.1", port);
  };
  hooks.extra_root_pem = root_pem_;
  return hooks;
}

std::vector<ReceivedRequest> CaddyReceiver::Requests(const std::string& prefix, size_t count) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<ReceivedRequest> out;
  for (;;) {
    // Each round reads the whole log again, so earlier results are dropped to avoid duplicates.
    out.clear();
    std::ifstream in(dir_.Path("caddy.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"handled request\"") == std::string::npos) continue;
      std::string uri = Member(line, "uri");
      if (!uri.starts_with(prefix)) continue;
      out.push_back({uri, Member(line, "proto"), Member(line, "remote_port"), StatusOf(line)});
    }
    // On timeout this returns what was found, which may be fewer than count, so callers must check
    // the size. A count of 0 returns after a single read.
    if (out.size() >= count || std::chrono::steady_clock::now() > until) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace skelmir::webpush::testing
