#include "httpcore/client.h"

#include <poll.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace skelmir::httpcore {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The socket refers to io, so io is declared first and destroyed last. Living behind a pointer,
// both keep their addresses when a Client is moved. Nothing runs io, since every operation here is
// synchronous.
struct Client::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  beast::flat_buffer buffer;
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, as unique_ptr needs in order to delete it. A moved-from
// Client has no Impl and may only be assigned to or destroyed.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

base::Result<Client> Client::Connect(uint16_t port) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  impl->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return base::Fail("connect: " + ec.message());
  return Client(std::move(impl));
}

base::Status Client::SendRaw(std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(impl_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) return base::Fail("write: " + ec.message());
  return base::Ok();
}

base::Result<ClientResponse> Client::Read(bool head) {
  http::response_parser<http::string_body> parser;
  // Lifts the parser's default size limit, which would make a large answer fail.
  parser.body_limit(boost::none);
  // An answer to HEAD may state a Content-Length with no body behind it; without skip the parser
  // would wait for bytes that never come.
  parser.skip(head);
  boost::system::error_code ec;
  http::read(impl_->socket, impl_->buffer, parser, ec);
  if (ec) return base::Fail("read: " + ec.message());
  ClientResponse out;
  const auto& msg = parser.get();
  out.status = static_cast<int>(msg.result_int());
  for (const auto& field : msg) {
    out.headers.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                    std::string_view(field.value().data(), field.value().size()));
  }
  out.body = msg.body();
  return out;
}

base::Result<ClientResponse> Client::ReadHead() {
  http::response_parser<http::empty_body> parser;
  boost::system::error_code ec;
  // Stops after the blank line that ends the headers. Body bytes that came along stay in the
  // buffer, where ReadUntil looks first.
  http::read_header(impl_->socket, impl_->buffer, parser, ec);
  if (ec) return base::Fail("read: " + ec.message());
  ClientResponse out;
  const auto& msg = parser.get();
  out.status = static_cast<int>(msg.result_int());
  for (const auto& field : msg) {
    out.headers.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                    std::string_view(field.value().data(), field.value().size()));
  }
  return out;
}

base::Result<std::string> Client::ReadUntil(std::string_view end, int wait_ms) {
  auto& buffer = impl_->buffer;
  for (;;) {
    // The whole buffer is searched again after each arrival, so an end split across two reads is
    // still found. With "data: a\n\nda" buffered and "\n\n" as the end, the match is at 7, 9 bytes
    // are returned and "da" stays.
    std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (size_t at = have.find(end); at != std::string_view::npos) {
      std::string piece(have.substr(0, at + end.size()));
      buffer.consume(piece.size());
      return piece;
    }
    pollfd p{impl_->socket.native_handle(), POLLIN, 0};
    // The blocking read below has no time limit of its own, so poll does the waiting first.
    if (::poll(&p, 1, wait_ms) <= 0) return base::Fail("read: timed out");
    boost::system::error_code ec;
    size_t n = impl_->socket.read_some(buffer.prepare(4096), ec);
    if (ec) return base::Fail("read: " + ec.message());
    buffer.commit(n);
  }
}

base::Result<ClientResponse> Client::Do(const ClientRequest& request) {
  std::string text = request.method + " " + request.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool has_length = false;
  for (const auto& [name, value] : request.headers) {
    text += name + ": " + value + "\r\n";
    if (httpmsg::EqualFold(name, "Content-Length") ||
        httpmsg::EqualFold(name, "Transfer-Encoding")) {
      has_length = true;
    }
  }
  // A length header given by the caller is kept as it is. Otherwise a POST with body "hello" gets
  // length 5 and an empty POST gets 0, while a GET without a body gets none.
  if (!has_length && (!request.body.empty() ||
                      (request.method != "GET" && request.method != "HEAD"))) {
    text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  text += "\r\n";
  text += request.body;
  if (auto s = SendRaw(text); !s) return base::Fail(s.error());
  return Read(request.method == "HEAD");
}

bool Client::PeerClosed(int wait_ms) {
  // Unread bytes mean the end of the stream has not been reached yet.
  if (impl_->buffer.size() > 0) return false;
  pollfd p{impl_->socket.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return false;
  char c;
  boost::system::error_code ec;
  // A closed connection also counts as readable, and the read then reports its end. If a data byte
  // arrives instead, it is taken and dropped, so call this only when no further answer is
  // expected.
  size_t n = impl_->socket.read_some(asio::buffer(&c, 1), ec);
  return ec || n == 0;
}

base::Result<ClientResponse> Fetch(uint16_t port, const ClientRequest& request) {
  // The connection lasts for this one exchange and closes when client goes out of scope.
  auto client = Client::Connect(port);
  if (!client) return base::Fail(client.error());
  return client->Do(request);
}

}  // namespace skelmir::httpcore
