/*
 * Runs a small TLS server on loopback, so push client code can be tested against real sockets and
 * handshakes. The constructor makes a fresh certificate, binds a port and starts one thread that
 * runs the accept loop and a coroutine for each connection. Those coroutines share the stub with
 * the test's thread: the request log is guarded by a mutex, while the answer settings and
 * connection count are atomics. Hooks() ties a client to the stub by replacing name resolution and
 * the dial target and adding the certificate as a root.
 */
#include "webpush/webpush_testutil.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace skelmir::webpush {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The BIO keeps ownership of the bytes and they carry no terminator, so they are copied by length,
// and this must run before BIO_free.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// A self-signed P-256 certificate naming `host`; returns {cert, key} PEM.
std::pair<std::string, std::string> SelfSigned(const std::string& host) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The encoded version counts from zero, so 2 means X.509 v3, which the extensions below require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
  // Issuer equals subject in a self-signed certificate. The name is copied here, so the CN entry
  // has to be added first.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  std::string san = "DNS:" + host;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  // Marked as a CA because clients install this same certificate as their trust root.
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(cert, bc, -1);
  X509_EXTENSION_free(bc);
  // The signature covers everything set above, so any later change to the certificate would
  // invalidate it.
  X509_sign(cert, key, EVP_sha256());
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, cert);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::pair<std::string, std::string> out(BioText(cb), BioText(kb));
  BIO_free(cb);
  BIO_free(kb);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

struct PushServiceStub::Impl {
  // Declared before the acceptor, which is built from it and must be destroyed first.
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};

  static asio::awaitable<void> Serve(PushServiceStub* stub, tcp::socket socket);
};

PushServiceStub::PushServiceStub(std::string host) : impl_(std::make_unique<Impl>()) {
  auto [cert, key] = SelfSigned(host);
  cert_pem_ = cert;
  impl_->tls.use_certificate_chain(asio::buffer(cert));
  impl_->tls.use_private_key(asio::buffer(key), asio::ssl::context::pem);
  // Port 0 lets the system pick a free port, which is read back after the bind, so several stubs
  // can run at once.
  tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(local.protocol());
  impl_->acceptor.bind(local);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Only queues the accept loop; nothing runs until the thread below calls run(), by which time
  // port_ and cert_pem_ are set.
  asio::co_spawn(
      impl_->ioc,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          boost::system::error_code ec;
          tcp::socket socket = co_await impl_->acceptor.async_accept(
              asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          // Counted before the handshake, so a client that rejects the certificate still adds one.
          ++connections_;
          asio::co_spawn(impl_->ioc, Impl::Serve(this, std::move(socket)), asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { impl_->ioc.run(); });
}

// Answers the requests of one connection until the client closes it.
asio::awaitable<void> PushServiceStub::Impl::Serve(PushServiceStub* stub, tcp::socket socket) {
  beast::ssl_stream<tcp::socket> stream(std::move(socket), stub->impl_->tls);
  boost::system::error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  // Lives outside the loop because a read may take in bytes of the next request, which the
  // following pass needs.
  beast::flat_buffer buffer;
  while (!ec) {
    http::request<http::string_body> request;
    co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    StubRequest seen{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
    for (const auto& field : request) {
      // Names keep the client's spelling as keys, and a repeated field keeps only its last value.
      seen.headers[std::string(field.name_string())] = std::string(field.value());
    }
    {
      // Recorded before the answer is written, so a client that has its response will find the
      // request in requests(). The lock is released before the next co_await.
      std::lock_guard<std::mutex> lock(stub->mu_);
      stub->requests_.push_back(std::move(seen));
    }
    // Status and size are loaded per request, so a change between two requests on one connection
    // affects the second. The 11 means HTTP/1.1.
    http::response<http::string_body> response(static_cast<http::status>(stub->status_.load()), 11);
    response.set(http::field::location, "https://elsewhere.example.com/");
    response.body() = std::string(stub->body_size_.load(), 's');
    response.keep_alive(request.keep_alive());
    // Derives Content-Length from the body, so it must follow the body assignment; the default
    // size 4 sends "ssss".
    response.prepare_payload();
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    if (!request.keep_alive()) break;
  }
  co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
}

PushServiceStub::~PushServiceStub() {
  // Makes run() return without waiting for open connections, so the join cannot hang on an idle
  // client.
  impl_->ioc.stop();
  thread_.join();
}

std::vector<StubRequest> PushServiceStub::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

DialHooks PushServiceStub::Hooks(std::vector<std::string> addresses) const {
  DialHooks hooks;
  // Captures the list by value, so the hook can outlive the argument. Each entry must be a valid
  // IP literal, since the parse result is dereferenced directly; an empty list resolves
  // successfully to no addresses.
  hooks.resolve = [addresses](const base::Context&, const std::string&)
      -> base::Result<std::vector<base::IpAddr>> {
    std::vector<base::IpAddr> out;
    for (const auto& text : addresses) out.push_back(*base::IpAddr::Parse(text));
    return out;
  };
  uint16_t port = port_;
  // Drops the requested address and port, so a dial to port 443 reaches the stub's own port
  // instead.
  hooks.connect_to = [port](const base::IpAddr&, uint16_t) {
    return std::pair<std::string, uint16_t>("127.0.0.1", port);
  };
  hooks.extra_root_pem = cert_pem_;
  return hooks;
}

}  // namespace skelmir::webpush
