// Hexadecimal and base64 encodings with strict decoders.
//
// Decoders refuse anything that is not the canonical encoding of some bytes,
// so that one value has exactly one accepted text. Error messages follow the
// texts of Go's encoding packages ("encoding/hex: odd length hex string",
// "illegal base64 data at input byte 3"). All functions are thread-safe.
#ifndef SKELMIR_BASE_ENCODING_H_
#define SKELMIR_BASE_ENCODING_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace skelmir::base {

// Lowercase hexadecimal, two digits per byte.
std::string HexEncode(std::string_view bytes);
std::string HexEncode(std::span<const uint8_t> bytes);

// Decodes hexadecimal of either case. Fails on an odd length or a non-hex
// byte.
Result<std::string> HexDecode(std::string_view text);

// True when `text` is only lowercase hexadecimal digits ([0-9a-f]*).
bool IsLowerHex(std::string_view text);

// Standard base64 (RFC 4648 section 4, "+/"), padded with "=".
// The decoder requires correct padding, refuses line breaks and any other
// byte outside the alphabet, and refuses non-zero unused trailing bits.
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

// Standard base64 alphabet without padding (password hash fields).
// The decoder refuses "=" and non-zero unused trailing bits.
std::string Base64RawEncode(std::string_view bytes);
Result<std::string> Base64RawDecode(std::string_view text);

// Base64url (RFC 4648 section 5, "-_") without padding: identifiers, tokens,
// Web Push keys. The decoder refuses "=", the standard alphabet's "+" and
// "/", and non-zero unused trailing bits.
std::string Base64UrlEncode(std::string_view bytes);
std::string Base64UrlEncode(std::span<const uint8_t> bytes);
Result<std::string> Base64UrlDecode(std::string_view text);

// True when every byte of `text` is in the base64url alphabet
// ([A-Za-z0-9_-]*). Says nothing about length or trailing bits.
bool IsBase64UrlAlphabet(std::string_view text);

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_ENCODING_H_
