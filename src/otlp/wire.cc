#include "otlp/wire.h"

namespace skelmir::otlp {
namespace {

constexpr int kWireStartGroup = 3;
constexpr int kWireEndGroup = 4;
// The protobuf library's bounds on varints: ten bytes for a value, five
// for a tag and for a length, which must also be below 2^31.
constexpr int kMaxVarintBytes = 10;
constexpr int kMaxTagBytes = 5;
constexpr int kMaxLengthBytes = 5;
constexpr uint64_t kMaxLength = (uint64_t{1} << 31) - 1;

}  // namespace

bool WireFields::ReadVarint(uint64_t& value, int max_bytes) {
  value = 0;
  for (int i = 0; i < max_bytes; ++i) {
    if (rest_.empty()) return false;
    const uint8_t byte = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Only the low 32 bits of a tag count, as the library reads tags.
bool WireFields::ReadTag(uint32_t& tag) {
  uint64_t value = 0;
  if (!ReadVarint(value, kMaxTagBytes)) return false;
  tag = static_cast<uint32_t>(value);
  return true;
}

bool WireFields::ReadLength(std::string_view& payload) {
  uint64_t length = 0;
  if (!ReadVarint(length, kMaxLengthBytes) || length > kMaxLength || length > rest_.size()) {
    return false;
  }
  payload = rest_.substr(0, length);
  rest_.remove_prefix(length);
  return true;
}

// Skips the payload of a field whose tag has been read; a group is skipped
// up to its matching end tag.
bool WireFields::Skip(int type, uint32_t number, int depth) {
  uint64_t value = 0;
  switch (type) {
    case kWireVarint:
      return ReadVarint(value, kMaxVarintBytes);
    case kWireFixed64:
      if (rest_.size() < 8) return false;
      rest_.remove_prefix(8);
      return true;
    case kWireFixed32:
      if (rest_.size() < 4) return false;
      rest_.remove_prefix(4);
      return true;
    case kWireLength: {
      std::string_view payload;
      return ReadLength(payload);
    }
    case kWireStartGroup:
      if (depth >= group_depth_) return false;
      while (true) {
        uint32_t tag = 0;
        if (!ReadTag(tag)) return false;
        const uint32_t inner = tag >> 3;
        const int inner_type = static_cast<int>(tag & 7);
        if (inner == 0) return false;
        if (inner_type == kWireEndGroup) return inner == number;
        if (!Skip(inner_type, inner, depth + 1)) return false;
      }
    default:
      return false;
  }
}

bool WireFields::Next(WireField& field) {
  if (!ok_ || rest_.empty()) return false;
  uint32_t tag = 0;
  ok_ = ReadTag(tag);
  if (!ok_) return false;
  field.number = tag >> 3;
  field.type = static_cast<int>(tag & 7);
  field.varint = 0;
  field.bytes = {};
  ok_ = field.number != 0;
  if (!ok_) return false;
  if (field.type == kWireVarint) {
    ok_ = ReadVarint(field.varint, kMaxVarintBytes);
    return ok_;
  }
  if (field.type == kWireLength) {
    ok_ = ReadLength(field.bytes);
    return ok_;
  }
  ok_ = Skip(field.type, field.number, 0);
  return ok_;
}

}  // namespace skelmir::otlp
