#include "agentclient/tls_server_testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/text.h"

namespace skelmir::agentclient::testing {

std::string HttpAnswer(int status, std::string_view body, std::string_view extra_headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  out += extra_headers;
  out += "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

TlsServer::TlsServer(Handler handler) : handler_(std::move(handler)) {
  signal(SIGPIPE, SIG_IGN);
  cert_file_ = dir_.Path("cert.pem");
  key_file_ = dir_.Path("key.pem");
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key_file_ + " -out " + cert_file_ + " 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  EXPECT_EQ(SSL_CTX_use_certificate_file(ctx, cert_file_.c_str(), SSL_FILETYPE_PEM), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, key_file_.c_str(), SSL_FILETYPE_PEM), 1);
  ctx_ = ctx;
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(listen(listen_fd_, 16), 0);
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

TlsServer::~TlsServer() {
  stop_ = true;
  thread_.join();
  close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TlsServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<CapturedRequest> TlsServer::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void TlsServer::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string data;
      char buf[16384];
      size_t header_end = std::string::npos;
      CapturedRequest req;
      size_t want = 0;
      while (true) {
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
              req.headers[base::ToLower(lines[i].substr(0, colon))] =
                  std::string(base::TrimSpace(lines[i].substr(colon + 1)));
            }
            auto cl = req.headers.find("content-length");
            want = cl == req.headers.end() ? 0 : std::stoul(cl->second);
          }
        }
        if (header_end != std::string::npos && data.size() >= header_end + 4 + want) break;
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, n);
      }
      if (header_end != std::string::npos) {
        req.body = data.substr(header_end + 4);
        std::string answer = handler_(req);
        {
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(req);
        }
        size_t done = 0;
        while (done < answer.size()) {
          int n = SSL_write(ssl, answer.data() + done, static_cast<int>(answer.size() - done));
          if (n <= 0) break;
          done += n;
        }
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
    close(fd);
  }
}

}  // namespace skelmir::agentclient::testing
