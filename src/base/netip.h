// IP addresses and prefixes in the textual forms of Go's net/netip, and the
// host/port split of net.SplitHostPort.
//
//   auto a = IpAddr::Parse("::ffff:10.0.0.1");   // an IPv4-mapped IPv6 address
//   a->Unmap().String() == "10.0.0.1"
//   IpPrefix::Parse("10.0.0.0/8")->Contains(a->Unmap()) == true
//
// IPv4 text is strict dotted decimal (no leading zeros); IPv6 text may carry
// a zone ("fe80::1%eth0"). Plain values; every function is thread-safe.
#ifndef SKELMIR_BASE_NETIP_H_
#define SKELMIR_BASE_NETIP_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace skelmir::base {

class IpAddr {
 public:
  IpAddr() = default;  // the invalid address

  // Fails with "ParseAddr(<quoted text>): ..." like Go.
  static Result<IpAddr> Parse(std::string_view text);
  static IpAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

  bool valid() const { return kind_ != Kind::kInvalid; }
  bool Is4() const { return kind_ == Kind::k4; }
  bool Is6() const { return kind_ == Kind::k6; }
  bool Is4In6() const;
  const std::string& zone() const { return zone_; }
  // An IPv4-mapped IPv6 address becomes the plain IPv4 address (its zone
  // dropped); every other address is returned unchanged.
  IpAddr Unmap() const;
  // 32 or 128; 0 for the invalid address.
  int BitLen() const;
  // The 16 bytes of the address (IPv4 in the last four).
  const std::array<uint8_t, 16>& bytes16() const { return bytes_; }
  // Go's String(): "10.0.0.1", "::1", "::ffff:1.2.3.4", "fe80::1%eth0";
  // "invalid IP" for the invalid address.
  std::string String() const;

  bool operator==(const IpAddr&) const = default;

 private:
  enum class Kind { kInvalid, k4, k6 };
  Kind kind_ = Kind::kInvalid;
  std::array<uint8_t, 16> bytes_{};
  std::string zone_;
};

class IpPrefix {
 public:
  IpPrefix() = default;

  // "addr/bits"; the address may not carry a zone; bits 0..32 or 0..128.
  static Result<IpPrefix> Parse(std::string_view text);

  bool valid() const { return addr_.valid(); }
  const IpAddr& addr() const { return addr_; }
  int bits() const { return bits_; }
  // The prefix with every host bit cleared.
  IpPrefix Masked() const;
  // True when `ip` is of the same family and shares the first bits() bits.
  // Zoned addresses never match (as in Go).
  bool Contains(const IpAddr& ip) const;
  std::string String() const;

 private:
  IpAddr addr_;
  int bits_ = 0;
};

// Splits "host:port", "[host]:port" or "[host%zone]:port" like Go's
// net.SplitHostPort. Fails for a missing port, too many colons or bad
// brackets.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_NETIP_H_
