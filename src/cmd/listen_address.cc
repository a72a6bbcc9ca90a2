/*
 * Turns host and port text into a ListenAddress and back. Both parsers split with SplitHostPort
 * and read the port through ParsePort; one leaves most host text unchecked, the other takes only a
 * loopback IP literal. JoinHostPort restores the brackets an IPv6 host needs.
 */
#include "cmd/listen_address.h"

#include "base/netip.h"
#include "base/numbers.h"
#include "base/text.h"

namespace skelmir::cmd {
namespace {

bool ParsePort(std::string_view text, uint16_t* port) {
  if (text.empty()) return false;
  // A sign or a space fails here, so ParseUint is given decimal digits alone.
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // Sixteen bits end at 65535, so "65536" fails and the cast below loses nothing.
  auto value = base::ParseUint(text, 10, 16);
  if (!value) return false;
  *port = static_cast<uint16_t>(*value);
  return true;
}

}  // namespace

base::Result<ListenAddress> ParseListenAddress(std::string_view text) {
  auto invalid = [&] { return base::Fail("listen address " + base::Quote(text) + " is invalid"); };
  auto parts = base::SplitHostPort(text);
  if (!parts) return invalid();
  ListenAddress address;
  if (!ParsePort(parts->second, &address.port)) return invalid();
  address.host = parts->first;
  if (address.host.empty()) address.host = "0.0.0.0";
  if (address.host == "localhost") address.host = "127.0.0.1";
  return address;
}

base::Result<ListenAddress> ParseLoopbackAddress(std::string_view text, std::string_view message) {
  auto fail = [&] { return base::Fail(std::string(message)); };
  auto parts = base::SplitHostPort(text);
  if (!parts) return fail();
  ListenAddress address;
  if (!ParsePort(parts->second, &address.port) || address.port == 0) return fail();
  auto ip = base::IpAddr::Parse(parts->first);
  if (!ip || !ip->zone().empty()) return fail();
  bool loopback = false;
  if (ip->Is4()) {
    loopback = ip->bytes16()[12] == 127;
  } else {
    loopback = *ip == *base::IpAddr::Parse("::1");
  }
  if (!loopback) return fail();
  address.host = ip->String();
  return address;
}

std::string JoinHostPort(const ListenAddress& address) {
  const bool v6 = address.host.find(':') != std::string::npos;
  return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

}  // namespace skelmir::cmd
