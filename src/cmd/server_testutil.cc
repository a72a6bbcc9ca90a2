/*
 * Runs the built executable as a child process, waits for it to serve or to end, and collects its
 * status and output. pid_ is the shared state: a positive value means a child not yet reaped, and
 * -1 means there is none. Running does the normal reaping and records the exit status, and both
 * WaitListening and Wait poll through it. Output goes to files in the scratch directory, which
 * Wait reads once the child is gone.
 */
#include "cmd/server_testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "config/config_testutil.h"

namespace skelmir::cmd {
namespace {

// A completed connect is enough to count as listening; no data is sent.
bool Connects(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  // The port in addr is still 0, so the kernel picks a free one and getsockname reads it back.
  // Port 0 is returned when either call fails.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::string ServerJsonOnPort(const std::string& data_dir, uint16_t port) {
  std::string text = config::ValidServerJson(data_dir);
  const std::string from = "127.0.0.1:8080";
  // The configuration text must contain this address: if find came back with npos, replace would
  // throw std::out_of_range.
  text.replace(text.find(from), from.size(), "127.0.0.1:" + std::to_string(port));
  return text;
}

BackgroundSkelmir::BackgroundSkelmir(const std::string& scratch,
                                     const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env)
    : out_path_(scratch + "/.server.stdout"), err_path_(scratch + "/.server.stderr") {
  pid_ = SpawnSkelmir(args, "/dev/null", out_path_, err_path_, env);
}

BackgroundSkelmir::~BackgroundSkelmir() {
  // The wait after the kill reaps the child, so no zombie outlives the test.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool BackgroundSkelmir::Running() {
  if (pid_ <= 0) return false;
  int wstatus = 0;
  // With WNOHANG, waitpid returns 0 while the child runs and its pid exactly once, when it is
  // reaped.
  if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    // Forgotten at once, because the system may give a reaped pid to another process.
    pid_ = -1;
    return false;
  }
  return true;
}

bool BackgroundSkelmir::WaitListening(uint16_t port, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    // Checked on each round so that a server that fails at start-up ends the wait early.
    if (!Running()) return false;
    if (Connects(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void BackgroundSkelmir::Signal(int sig) {
  // The guard matters: kill with pid -1 would signal every process the user may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

Outcome BackgroundSkelmir::Wait(int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Running() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Asked again because the loop ends both on exit and on timeout; only a child still running
  // counts as late.
  if (Running()) {
    ADD_FAILURE() << "process did not end in time";
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    status_ = -1;
  }
  Outcome o;
  o.status = status_;
  o.out = ReadFile(out_path_);
  o.err = ReadFile(err_path_);
  return o;
}

}  // namespace skelmir::cmd
