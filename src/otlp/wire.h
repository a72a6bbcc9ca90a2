// Walking the protobuf wire form of an export request without parsing it
// whole: the request's outer levels (resources, scopes, records) are read as
// byte ranges of the body, and only one record at a time becomes a parsed
// message. A request therefore costs memory for its largest record and its
// observations, never for every record it announces. Pure; thread-safe.
#ifndef SKELMIR_OTLP_WIRE_H_
#define SKELMIR_OTLP_WIRE_H_

#include <cstdint>
#include <string_view>

namespace skelmir::otlp {

inline constexpr int kWireVarint = 0;
inline constexpr int kWireFixed64 = 1;
inline constexpr int kWireLength = 2;
inline constexpr int kWireFixed32 = 5;

// One field of an encoded message: its number and wire type, with the
// value of a varint field or the payload of a length-delimited field (a
// view into the message).
struct WireField {
  uint32_t number = 0;
  int type = 0;
  uint64_t varint = 0;
  std::string_view bytes;
};

// Iterates the fields of one encoded message in wire order. Unknown fields
// of every wire type (groups included, nested at most `group_depth` deep)
// are yielded or skipped as they come; Next returns false at the end and
// when the encoding is malformed, which `ok()` then tells apart. Varints
// are held to the bounds the protobuf library reads them with: a tag takes
// at most five bytes (only its low 32 bits count, and field number 0 is
// malformed), a length at most five bytes and less than 2^31, any other
// varint at most ten bytes.
class WireFields {
 public:
  WireFields(std::string_view message, int group_depth)
      : rest_(message), group_depth_(group_depth) {}

  bool Next(WireField& field);
  bool ok() const { return ok_; }

 private:
  bool ReadVarint(uint64_t& value, int max_bytes);
  bool ReadTag(uint32_t& tag);
  // The payload of a length-delimited field, which must lie within the
  // message.
  bool ReadLength(std::string_view& payload);
  bool Skip(int type, uint32_t number, int depth);

  std::string_view rest_;
  int group_depth_;
  bool ok_ = true;
};

}  // namespace skelmir::otlp

#endif  // SKELMIR_OTLP_WIRE_H_
