#include "otlp/wire.h"

namespace skelmir::otlp {
namespace {

constexpr int kWireStartGroup = 3;
constexpr int kWireEndGroup = 4;
constexpr uint32_t kMaxFieldNumber = (1u << 29) - 1;

}  // namespace

bool WireFields::ReadVarint(uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (rest_.empty()) return false;
    const uint8_t byte = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Skips the payload of a field whose tag has been read; a group is skipped
// up to its matching end tag.
bool WireFields::Skip(int type, uint32_t number, int depth) {
  uint64_t value = 0;
  switch (type) {
    case kWireVarint:
      return ReadVarint(value);
    case kWireFixed64:
      if (rest_.size() < 8) return false;
      rest_.remove_prefix(8);
      return true;
    case kWireFixed32:
      if (rest_.size() < 4) return false;
      rest_.remove_prefix(4);
      return true;
    case kWireLength:
      if (!ReadVarint(value) || value > rest_.size()) return false;
      rest_.remove_prefix(value);
      return true;
    case kWireStartGroup:
      if (depth >= group_depth_) return false;
      while (true) {
        uint64_t tag = 0;
        if (!ReadVarint(tag) || tag > UINT32_MAX) return false;
        const uint32_t inner = static_cast<uint32_t>(tag >> 3);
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
  uint64_t tag = 0;
  ok_ = ReadVarint(tag) && tag <= UINT32_MAX;
  if (!ok_) return false;
  field.number = static_cast<uint32_t>(tag >> 3);
  field.type = static_cast<int>(tag & 7);
  field.varint = 0;
  field.bytes = {};
  ok_ = field.number != 0 && field.number <= kMaxFieldNumber;
  if (!ok_) return false;
  if (field.type == kWireVarint) {
    ok_ = ReadVarint(field.varint);
    return ok_;
  }
  if (field.type == kWireLength) {
    uint64_t length = 0;
    ok_ = ReadVarint(length) && length <= rest_.size();
    if (!ok_) return false;
    field.bytes = rest_.substr(0, length);
    rest_.remove_prefix(length);
    return true;
  }
  ok_ = Skip(field.type, field.number, 0);
  return ok_;
}

bool WellFormedMessage(std::string_view message, int group_depth) {
  WireFields fields(message, group_depth);
  WireField field;
  while (fields.Next(field)) {
  }
  return fields.ok();
}

void MergedField::Add(std::string_view bytes) {
  if (!present_) {
    present_ = true;
    first_ = bytes;
    return;
  }
  if (joined_.empty()) joined_.assign(first_);
  joined_.append(bytes);
}

}  // namespace skelmir::otlp
