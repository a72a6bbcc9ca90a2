// Listen addresses of the long-running commands: "host:port" texts as the
// server configuration and the environment give them.
#ifndef SKELMIR_CMD_LISTEN_ADDRESS_H_
#define SKELMIR_CMD_LISTEN_ADDRESS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace skelmir::cmd {

struct ListenAddress {
  std::string host;  // an IP address in text form
  uint16_t port = 0;
};

// "host:port", "[v6]:port" or ":port" (every IPv4 interface); "localhost"
// stands for 127.0.0.1. Fails for a missing or non-decimal port above 65535
// ("listen address <quoted> is invalid"); the host itself is checked when
// the listener binds.
base::Result<ListenAddress> ParseListenAddress(std::string_view text);

// An IP literal (no host name, no zone) with a port, loopback (127.0.0.0/8
// or ::1) and a port other than 0; anything else fails with `message`.
base::Result<ListenAddress> ParseLoopbackAddress(std::string_view text, std::string_view message);

// "ip:port", IPv6 in brackets.
std::string JoinHostPort(const ListenAddress& address);

}  // namespace skelmir::cmd

#endif  // SKELMIR_CMD_LISTEN_ADDRESS_H_
