/*
 * Turns bytes into hexadecimal or base64 text and such text back into bytes, returning an Error
 * when the text is malformed. The base64 functions are thin callers of one shared encoder and one
 * shared decoder, differing only in the alphabet and padding flag they pass. The decoder finds
 * each character's value in a 256-entry table, built once per alphabet and only read afterwards. A
 * failure never yields partial output.
 */
#include "base/encoding.h"

#include <array>

#include "base/format.h"

namespace skelmir::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text Go prints for a byte as a rune with %#U: "U+0067 'g'", or just
// "U+0000" when the character is not printable.
std::string DescribeByte(unsigned char c) {
  std::string out = Sprintf("U+%04X", c);
  // Bytes are read as Latin-1 characters: 0x7f to 0xa0 are controls and the no-break space, and
  // 0xad is the soft hyphen, so none of them is shown in quotes.
  bool printable = (c >= 0x20 && c < 0x7f) || (c >= 0xa1 && c != 0xad);
  if (printable) {
    out += " '";
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Characters from 0x80 up take two bytes in UTF-8: 0xff becomes 0xc3 0xbf.
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
    out += "'";
  }
  return out;
}

Error InvalidHexByte(unsigned char c) {
  return Error::New("encoding/hex: invalid byte: " + DescribeByte(c));
}

struct DecodeTable {
  std::array<int8_t, 256> value;
  explicit DecodeTable(const char* alphabet) {
    // -1 marks a byte outside the alphabet. The alphabet must hold at least 64 characters.
    value.fill(-1);
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = i;
  }
};

Error CorruptInput(size_t offset) {
  return Error::New(Sprintf("illegal base64 data at input byte %zu", offset));
}

std::string EncodeBase64(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: "foo" is 0x666f6f, giving 25, 38, 61
    // and 47, or "Zm9v".
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills 8 of the 12 bits in two characters, so the low four are zero: 'f' gives 25
    // and 32, or "Zg".
    uint32_t v = at(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes canonical base64 only: every byte in the alphabet, padding exactly
// as the padded form requires (or none at all), unused trailing bits zero.
Result<std::string> DecodeBase64(std::string_view text, const DecodeTable& table, bool padded) {
  size_t data_len = text.size();
  if (padded) {
    // At most two "=" come off. A third stays in the data and fails the alphabet check, so "Zg==="
    // is refused at offset 2.
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
  }
  for (size_t k = 0; k < data_len; ++k) {
    if (table.value[static_cast<unsigned char>(text[k])] < 0) return Fail(CorruptInput(k));
  }
  size_t tail = data_len % 4;
  // One leftover character carries 6 bits, too few for a byte.
  if (tail == 1) return Fail(CorruptInput(data_len - 1));
  if (padded) {
    size_t pad = text.size() - data_len;
    size_t want = tail == 0 ? 0 : 4 - tail;
    // Missing padding is reported at the end of the text, surplus padding at the first extra "=":
    // "Zg=" gives offset 3 and "Zm9v=" gives 4.
    if (pad != want) return Fail(CorruptInput(data_len + (pad < want ? pad : want)));
  }
  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  // Relies on the alphabet check above: a -1 converted to uint32_t would set every bit.
  auto val = [&](size_t k) -> uint32_t {
    return static_cast<uint32_t>(table.value[static_cast<unsigned char>(text[k])]);
  };
  size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    uint32_t v = (val(i) << 18) | (val(i + 1) << 12) | (val(i + 2) << 6) | val(i + 3);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>((v >> 8) & 0xff);
    out += static_cast<char>(v & 0xff);
  }
  if (tail == 2) {
    // Two characters hold 12 bits for one byte. "Zh" ends in 33, whose low four bits are 0001;
    // dropping them would make it decode like "Zg".
    if ((val(i + 1) & 0x0f) != 0) return Fail(CorruptInput(i + 1));
    uint32_t v = (val(i) << 18) | (val(i + 1) << 12);
    out += static_cast<char>(v >> 16);
  } else if (tail == 3) {
    if ((val(i + 2) & 0x03) != 0) return Fail(CorruptInput(i + 2));
    uint32_t v = (val(i) << 18) | (val(i + 1) << 12) | (val(i + 2) << 6);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>((v >> 8) & 0xff);
  }
  return out;
}

const DecodeTable& StdTable() {
  static const DecodeTable table(kStdAlphabet);
  return table;
}

const DecodeTable& UrlTable() {
  static const DecodeTable table(kUrlAlphabet);
  return table;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would shift to a negative index.
  for (unsigned char c : bytes) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0x0f];
  }
  return out;
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 2 <= text.size(); i += 2) {
    int hi = HexValue(static_cast<unsigned char>(text[i]));
    if (hi < 0) return Fail(InvalidHexByte(static_cast<unsigned char>(text[i])));
    int lo = HexValue(static_cast<unsigned char>(text[i + 1]));
    if (lo < 0) return Fail(InvalidHexByte(static_cast<unsigned char>(text[i + 1])));
    out += static_cast<char>((hi << 4) | lo);
  }
  // A lone last character is checked before the length is blamed, so "00x" reports the 'x' while
  // "abc" reports the odd length.
  if (i < text.size()) {
    if (HexValue(static_cast<unsigned char>(text[i])) < 0) {
      return Fail(InvalidHexByte(static_cast<unsigned char>(text[i])));
    }
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

bool IsLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string Base64Encode(std::string_view bytes) { return EncodeBase64(bytes, kStdAlphabet, true); }

Result<std::string> Base64Decode(std::string_view text) {
  return DecodeBase64(text, StdTable(), true);
}

std::string Base64RawEncode(std::string_view bytes) {
  return EncodeBase64(bytes, kStdAlphabet, false);
}

Result<std::string> Base64RawDecode(std::string_view text) {
  return DecodeBase64(text, StdTable(), false);
}

std::string Base64UrlEncode(std::string_view bytes) {
  return EncodeBase64(bytes, kUrlAlphabet, false);
}

std::string Base64UrlEncode(std::span<const uint8_t> bytes) {
  return Base64UrlEncode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  return DecodeBase64(text, UrlTable(), false);
}

bool IsBase64UrlAlphabet(std::string_view text) {
  const DecodeTable& table = UrlTable();
  for (char c : text) {
    if (table.value[static_cast<unsigned char>(c)] < 0) return false;
  }
  return true;
}

}  // namespace skelmir::base
