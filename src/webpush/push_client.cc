#include "webpush/push_client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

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

#include <chrono>
#include <optional>

namespace skelmir::webpush {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr uint16_t kPort = 443;
constexpr size_t kBodyLimit = 4096;

base::Result<std::vector<base::IpAddr>> SystemResolve(const base::Context&, const std::string& host) {
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, "443", ec);
  if (ec) return base::Fail("resolve web push endpoint");
  std::vector<base::IpAddr> out;
  for (const auto& entry : results) {
    auto ip = base::IpAddr::Parse(entry.endpoint().address().to_string());
    out.push_back(ip ? *ip : base::IpAddr());
  }
  return out;
}

class SafeClient final : public PushClient {
 public:
  SafeClient(base::Duration timeout, DialHooks hooks)
      : timeout_(timeout), hooks_(std::move(hooks)), tls_(asio::ssl::context::tls_client) {
    // The trusted roots are loaded once; every connection shares them.
    tls_.set_default_verify_paths();
    tls_.set_verify_mode(asio::ssl::verify_peer);
    if (!hooks_.extra_root_pem.empty()) {
      boost::system::error_code ec;
      tls_.add_certificate_authority(asio::buffer(hooks_.extra_root_pem), ec);
    }
    if (!hooks_.resolve) hooks_.resolve = SystemResolve;
    if (!hooks_.connect_to) {
      hooks_.connect_to = [](const base::IpAddr& ip, uint16_t port) {
        return std::pair<std::string, uint16_t>(ip.String(), port);
      };
    }
  }

  base::Result<int> Post(const base::Context& ctx, const Endpoint& endpoint, const Headers& headers,
                         const std::string& body) override;

 private:
  base::Duration timeout_;
  DialHooks hooks_;
  asio::ssl::context tls_;
};

// The outcome of one exchange before it is mapped for the caller.
struct Exchange {
  std::optional<base::Error> error;
  int status = 0;
};

base::Result<int> SafeClient::Post(const base::Context& ctx, const Endpoint& endpoint,
                                   const Headers& headers, const std::string& body) {
  auto deadline = std::chrono::steady_clock::now() + base::ToChrono(timeout_);
  if (auto ctx_deadline = ctx.Deadline(); ctx_deadline && *ctx_deadline < deadline) {
    deadline = *ctx_deadline;
  }
  if (!ValidDnsName(endpoint.host)) return base::Fail("web push dial target is invalid");
  auto addresses = hooks_.resolve(ctx, endpoint.host);
  if (!addresses || addresses->empty()) return base::Fail("resolve web push endpoint");

  asio::io_context ioc;
  beast::ssl_stream<beast::tcp_stream> stream(ioc, tls_);
  SSL* ssl = stream.native_handle();
  // This client speaks HTTP/1.1 only, so that is all it offers.
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_set_alpn_protos(ssl, kAlpn, sizeof(kAlpn)) != 0 ||
      SSL_set_tlsext_host_name(ssl, endpoint.host.c_str()) != 1 ||
      SSL_set1_host(ssl, endpoint.host.c_str()) != 1) {
    return base::Fail("deliver web push notification");
  }

  http::request<http::string_body> request(http::verb::post, endpoint.target, 11);
  request.set(http::field::host, endpoint.host);
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  request.prepare_payload();

  Exchange exchange;
  auto& socket = beast::get_lowest_layer(stream);
  socket.expires_at(deadline);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        // Addresses in the resolver's order; each is checked before it is
        // dialed, and the checked address is the one dialed.
        bool connected = false;
        for (const base::IpAddr& ip : *addresses) {
          if (!PublicIp(ip)) {
            exchange.error = base::Error::New("web push endpoint resolved to a non-public address");
            co_return;
          }
          auto [literal, port] = hooks_.connect_to(ip, kPort);
          boost::system::error_code ec;
          auto address = asio::ip::make_address(literal, ec);
          if (ec) continue;
          co_await socket.async_connect(tcp::endpoint(address, port),
                                        asio::redirect_error(asio::use_awaitable, ec));
          if (!ec) {
            connected = true;
            break;
          }
          socket.close();
          socket.expires_at(deadline);
        }
        if (!connected) {
          exchange.error = base::Error::New("connect to web push endpoint");
          co_return;
        }
        boost::system::error_code ec;
        co_await stream.async_handshake(asio::ssl::stream_base::client,
                                        asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        if (!ec) co_await http::async_read_header(stream, buffer, parser,
                                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          exchange.error = base::Error::New("deliver web push notification");
          co_return;
        }
        exchange.status = static_cast<int>(parser.get().result_int());
        // The body is read up to the limit and dropped; its end does not
        // change the answer.
        if (!parser.is_done()) {
          co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        }
      },
      asio::detached);
  base::DoneRegistration cancel = ctx.OnDone([&ioc] { ioc.stop(); });
  ioc.run();
  cancel.Stop();
  if (exchange.error) return base::Fail(*exchange.error);
  if (exchange.status == 0) return base::Fail("deliver web push notification");
  if (exchange.status >= 300 && exchange.status < 400) return base::Fail("web push redirects are disabled");
  return exchange.status;
}

}  // namespace

std::unique_ptr<PushClient> NewSafeClient(base::Duration timeout, DialHooks hooks) {
  return std::make_unique<SafeClient>(timeout, std::move(hooks));
}

}  // namespace skelmir::webpush
