#include "base/netip.h"

#include <arpa/inet.h>

#include "base/format.h"
#include "base/text.h"

namespace skelmir::base {

namespace {

Error ParseError(std::string_view text, std::string_view why) {
  return Error::New(Sprintf("ParseAddr(%s): %s", Quote(text).c_str(), std::string(why).c_str()));
}

// Reads exactly four decimal parts. On failure `out` may already hold the parts read so far, so
// use it only when the result is true.
bool ParseV4(std::string_view text, std::array<uint8_t, 4>& out) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      // Tested at each digit, so value cannot pass 255 * 10 + 9 = 2559 and a long run of digits
      // cannot overflow the int.
      if (value > 255) return false;
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || len > 3) return false;
    if (len > 1 && text[start] == '0') return false;  // leading zero
    out[part++] = static_cast<uint8_t>(value);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  // Text left after the fourth part is refused: "1.2.3.4.5" stops with ".5" unread.
  return i == text.size();
}

}  // namespace

// Writes the IPv4-mapped layout, ten zero bytes, ff ff, then the address. Unmap goes through here
// too, so an unmapped address compares equal to one parsed from dotted text.
IpAddr IpAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddr ip;
  ip.kind_ = Kind::k4;
  ip.bytes_[10] = 0xff;
  ip.bytes_[11] = 0xff;
  ip.bytes_[12] = a;
  ip.bytes_[13] = b;
  ip.bytes_[14] = c;
  ip.bytes_[15] = d;
  return ip;
}

Result<IpAddr> IpAddr::Parse(std::string_view text) {
  if (text.empty()) return Fail(Error::New("ParseAddr(\"\"): unable to parse IP"));
  // A colon decides the family. Dotted text with a zone but no colon goes to ParseV4 and fails at
  // the '%'.
  if (text.find(':') == std::string_view::npos) {
    std::array<uint8_t, 4> v4{};
    if (!ParseV4(text, v4)) return Fail(ParseError(text, "unable to parse IP"));
    return V4(v4[0], v4[1], v4[2], v4[3]);
  }
  std::string_view addr = text;
  std::string zone;
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    addr = text.substr(0, pct);
    zone = std::string(text.substr(pct + 1));
    if (zone.empty()) return Fail(ParseError(text, "zone must be a non-empty string"));
  }
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string buf(addr);
  IpAddr ip;
  if (inet_pton(AF_INET6, buf.c_str(), ip.bytes_.data()) != 1) {
    return Fail(ParseError(text, "unable to parse IP"));
  }
  ip.kind_ = Kind::k6;
  ip.zone_ = std::move(zone);
  return ip;
}

bool IpAddr::Is4In6() const {
  if (kind_ != Kind::k6) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

IpAddr IpAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

int IpAddr::BitLen() const {
  switch (kind_) {
    case Kind::k4:
      return 32;
    case Kind::k6:
      return 128;
    default:
      return 0;
  }
}

std::string IpAddr::String() const {
  if (kind_ == Kind::kInvalid) return "invalid IP";
  auto v4 = [&] { return Sprintf("%d.%d.%d.%d", bytes_[12], bytes_[13], bytes_[14], bytes_[15]); };
  if (kind_ == Kind::k4) return v4();
  std::string out;
  if (Is4In6()) {
    out = "::ffff:" + v4();
  } else {
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i)
      groups[i] = static_cast<uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
    // Finds the longest run of at least two zero groups. The strict comparison keeps the first of
    // equal runs: 2001:db8:0:0:1:0:0:1 has runs of two at groups 2 and 5, and prints as
    // 2001:db8::1:0:0:1.
    int best_start = -1, best_len = 0;
    for (int i = 0; i < 8;) {
      if (groups[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && groups[j] == 0) ++j;
      if (j - i >= 2 && j - i > best_len) {
        best_start = i;
        best_len = j - i;
      }
      i = j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == best_start) {
        out += "::";
        // The loop's own ++i supplies the last step past the run.
        i += best_len - 1;
        continue;
      }
      // No separator at the start or right after "::", which already ends in a colon.
      if (!out.empty() && out.back() != ':') out += ':';
      out += Sprintf("%x", groups[i]);
    }
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

Result<IpPrefix> IpPrefix::Parse(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return Fail(Error::New(Sprintf("netip.ParsePrefix(%s): no '/'", Quote(text).c_str())));
  }
  auto addr = IpAddr::Parse(text.substr(0, slash));
  if (!addr) {
    return Fail(Error::WithCause(
        Sprintf("netip.ParsePrefix(%s): %s", Quote(text).c_str(), addr.error().message().c_str()),
        addr.error()));
  }
  // Checked after the address parses, so a malformed address is reported as such and not as a zone
  // problem.
  if (!addr->zone().empty()) {
    return Fail(Error::New(Sprintf(
        "netip.ParsePrefix(%s): IPv6 zones cannot be present in a prefix", Quote(text).c_str())));
  }
  std::string_view bits_text = text.substr(slash + 1);
  // Plain decimal without sign or leading zero; a value too large for an
  // int is bad syntax, one that fits but exceeds the family's width is out
  // of range.
  bool ok = !bits_text.empty() && bits_text.size() <= 18 &&
            !(bits_text.size() > 1 && bits_text[0] == '0');
  int64_t bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    bits = bits * 10 + (c - '0');
  }
  if (!ok) {
    return Fail(Error::New(Sprintf("netip.ParsePrefix(%s): bad bits after slash: %s",
                                   Quote(text).c_str(), Quote(bits_text).c_str())));
  }
  if (bits > addr->BitLen()) {
    return Fail(Error::New(
        Sprintf("netip.ParsePrefix(%s): prefix length out of range", Quote(text).c_str())));
  }
  IpPrefix prefix;
  prefix.addr_ = *addr;
  prefix.bits_ = static_cast<int>(bits);
  return prefix;
}

IpPrefix IpPrefix::Masked() const {
  if (!valid()) return *this;
  IpPrefix out = *this;
  std::array<uint8_t, 16> bytes = addr_.bytes16();
  int offset = addr_.Is4() ? 96 : 0;
  for (int bit = offset + bits_; bit < 128; ++bit) {
    bytes[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  }
  if (addr_.Is4()) {
    out.addr_ = IpAddr::V4(bytes[12], bytes[13], bytes[14], bytes[15]);
  } else {
    // IPv6 bytes return to an IpAddr by way of text. Parse reads what inet_ntop writes, mapped
    // forms included, because that text has a colon and so stays IPv6.
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, bytes.data(), text, sizeof(text));
    out.addr_ = *IpAddr::Parse(text);
  }
  return out;
}

bool IpPrefix::Contains(const IpAddr& ip) const {
  if (!valid() || !ip.valid() || !ip.zone().empty()) return false;
  if (ip.Is4() != addr_.Is4()) return false;
  int offset = addr_.Is4() ? 96 : 0;
  const auto& a = addr_.bytes16();
  const auto& b = ip.bytes16();
  // Only the prefix bits are compared, so the prefix need not be masked first. With bits_ at 0 the
  // loop is empty and every unzoned address of the family matches.
  for (int bit = offset; bit < offset + bits_; ++bit) {
    uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((a[bit / 8] & mask) != (b[bit / 8] & mask)) return false;
  }
  return true;
}

std::string IpPrefix::String() const {
  if (!valid()) return "invalid Prefix";
  return Sprintf("%s/%d", addr_.String().c_str(), bits_);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto addr_err = [&](std::string_view why) {
    // With no address to name, the message is the bare reason.
    if (hostport.empty()) return Fail(Error::New(std::string(why)));
    return Fail(Error::New(
        Sprintf("address %s: %s", std::string(hostport).c_str(), std::string(why).c_str())));
  };
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return addr_err("missing port in address");
  std::string_view host;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addr_err("missing ']' in address");
    if (end + 1 == hostport.size()) return addr_err("missing port in address");
    // The last colon must directly follow the bracket. "[::1]:80:90" has a colon there but a later
    // one too, so it has too many; "[::1]x:80" has none there, so its port counts as missing.
    if (end + 1 != colon) {
      return addr_err(hostport[end + 1] == ':' ? "too many colons in address"
                                               : "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    // Starts at 1 to skip the opening bracket, which is allowed.
    if (hostport.substr(1).find('[') != std::string_view::npos) {
      return addr_err("unexpected '[' in address");
    }
    if (hostport.substr(end + 1).find(']') != std::string_view::npos) {
      return addr_err("unexpected ']' in address");
    }
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return addr_err("too many colons in address");
    if (hostport.find('[') != std::string_view::npos) return addr_err("unexpected '[' in address");
    if (hostport.find(']') != std::string_view::npos) return addr_err("unexpected ']' in address");
  }
  // Either half may be empty: "host:" gives an empty port and ":80" an empty host. The port is not
  // checked to be a number.
  return std::make_pair(std::string(host), std::string(hostport.substr(colon + 1)));
}

}  // namespace skelmir::base
