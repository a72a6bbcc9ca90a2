/*
 * Runs a TLS server inside the test process. The constructor makes a key and certificate in a
 * temporary directory, binds a loopback port and starts an accepting thread, which starts a
 * serving thread for each connection it takes. A serving thread repeats read, handler, record and
 * write until the peer ends, the answer is empty or the answer says close. Its descriptor stays in
 * open_fds_ until it closes it, so other threads end a connection by shutting the socket down and
 * leave the close to its own thread.
 */
#include "agentclient/tls_server_testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/text.h"

namespace skelmir::agentclient::testing {
namespace {

// Checks in every build, unlike assert, so calls with side effects such as bind can stand inside
// the condition.
void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "TLS test server: %s failed\n", what);
  std::abort();
}

// Each line in extra_headers must end in CRLF, since the text is pasted in unchanged.
// Content-Length counts the body's bytes and tells the client of a kept connection where the
// answer ends: a body of {} gives 2.
std::string Answer(int status, std::string_view body, std::string_view extra_headers,
                   bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  out += extra_headers;
  out += "Content-Type: application/json\r\n";
  if (close) out += "Connection: close\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// Reads one request from `ssl` into `req`, starting with the bytes already
// in `data` and leaving there whatever follows the request. False when the
// connection ends first.
bool ReadRequest(SSL* ssl, std::string& data, CapturedRequest& req) {
  size_t header_end = std::string::npos;
  size_t want = 0;
  char buf[16384];
  while (true) {
    // The bytes already held are searched before anything is read, so a request that arrived
    // together with the one before it is served without waiting on the socket.
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::string_view head(data.data(), header_end);
        auto lines = base::Split(head, "\r\n");
        auto first = base::Split(lines[0], " ");
        req.method = std::string(first[0]);
        req.target = std::string(first.size() > 1 ? first[1] : "");
        for (size_t i = 1; i < lines.size(); ++i) {
          size_t colon = lines[i].find(':');
          if (colon == std::string_view::npos) continue;
          // Lower-casing makes the content-length lookup below work for any spelling; a repeated
          // header keeps its last value.
          req.headers[base::ToLower(lines[i].substr(0, colon))] =
              std::string(base::TrimSpace(lines[i].substr(colon + 1)));
        }
        auto cl = req.headers.find("content-length");
        want = cl == req.headers.end() ? 0 : std::stoul(cl->second);
      }
    }
    // The 4 is the blank line that ends the head. With header_end at 50 and a content length of 10
    // the request is complete at 64 bytes; without a content length, at 54.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + want) break;
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, n);
  }
  req.body = data.substr(header_end + 4, want);
  data.erase(0, header_end + 4 + want);
  return true;
}

bool WriteAll(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

// Looks at the head alone, so a body with the same words does not end the connection. The leading
// CRLF ties the match to the start of a header line.
bool SaysClose(std::string_view answer) {
  std::string head = base::ToLower(answer.substr(0, answer.find("\r\n\r\n")));
  return head.find("\r\nconnection: close") != std::string::npos;
}

}  // namespace

std::string HttpAnswer(int status, std::string_view body, std::string_view extra_headers) {
  return Answer(status, body, extra_headers, /*close=*/true);
}

std::string KeptAnswer(int status, std::string_view body, std::string_view extra_headers) {
  return Answer(status, body, extra_headers, /*close=*/false);
}

TlsServer::TlsServer(Handler handler) : handler_(std::move(handler)) {
  // Writing to a socket the client has closed would otherwise end the whole test process; with the
  // signal ignored, the write fails and Serve leaves its loop. The setting is process-wide.
  signal(SIGPIPE, SIG_IGN);
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                        "/skelmir-tls-XXXXXX";
  // mkdtemp replaces the X characters in place, so the pattern holds the real directory name
  // afterwards.
  Require(mkdtemp(pattern.data()) != nullptr, "creating a temporary directory");
  dir_ = pattern;
  cert_file_ = dir_ + "/cert.pem";
  key_file_ = dir_ + "/key.pem";
  // The key has no passphrase, so loading it never prompts. The address is also given as
  // subjectAltName, where clients look when they check an IP address.
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key_file_ + " -out " + cert_file_ + " 2>/dev/null";
  Require(std::system(cmd.c_str()) == 0, "openssl req");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  Require(ctx != nullptr, "SSL_CTX_new");
  ctx_ = ctx;
  Require(SSL_CTX_use_certificate_file(ctx, cert_file_.c_str(), SSL_FILETYPE_PEM) == 1,
          "loading the certificate");
  Require(SSL_CTX_use_PrivateKey_file(ctx, key_file_.c_str(), SSL_FILETYPE_PEM) == 1,
          "loading the key");
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  Require(listen_fd_ >= 0, "socket");
  // The port stays 0, so the kernel picks a free one and servers in parallel tests do not collide;
  // getsockname reads it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Require(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  Require(listen(listen_fd_, 64) == 0, "listen");
  socklen_t len = sizeof addr;
  Require(getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0, "getsockname");
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the context and the listening socket at once.
  acceptor_ = std::thread([this] { Accept(); });
}

TlsServer::~TlsServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    // Wakes a serving thread that is blocked in a read; its read then fails and it cleans up by
    // itself.
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  // Joined without mu_, which both the acceptor and the serving threads need in order to finish.
  acceptor_.join();
  // The acceptor has ended: no thread is added any more.
  for (std::thread& t : serving_) t.join();
  // The socket and the context are released only now that no thread can use them.
  close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string TlsServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<CapturedRequest> TlsServer::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

int TlsServer::connections() {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

void TlsServer::CloseConnections() {
  std::unique_lock<std::mutex> lock(mu_);
  for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  // Waiting gives up mu_, which Serve needs to take its descriptor out of the set.
  closed_.wait(lock, [this] { return open_fds_.empty(); });
}

void TlsServer::Accept() {
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The timeout of 20 milliseconds bounds how long a quiet server takes to notice stop_.
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // Checked again under the lock that adds the descriptor: either the destructor finds it in
    // open_fds_ and shuts it down, or it is closed here. Otherwise the destructor could join a
    // thread that waits on a live connection.
    if (stop_) {
      close(fd);
      return;
    }
    ++accepted_;
    open_fds_.insert(fd);
    serving_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TlsServer::Serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string data;
    while (true) {
      CapturedRequest req;
      if (!ReadRequest(ssl, data, req)) break;
      std::string answer;
      {
        std::lock_guard<std::mutex> lock(handler_mu_);
        answer = handler_(req);
      }
      if (answer.empty()) break;  // kCloseWithoutAnswer
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before the answer is written, so a client that has its answer finds its request
        // in requests().
        requests_.push_back(std::move(req));
      }
      if (!WriteAll(ssl, answer) || SaysClose(answer)) break;
    }
    SSL_shutdown(ssl);
  }
  // Leaves the socket open, since SSL_set_fd does not hand over ownership; it is closed below.
  SSL_free(ssl);
  // Closed under the lock, so that CloseConnections never shuts down a
  // descriptor number that was given to something else meanwhile.
  std::lock_guard<std::mutex> lock(mu_);
  open_fds_.erase(fd);
  close(fd);
  closed_.notify_all();
}

}  // namespace skelmir::agentclient::testing
