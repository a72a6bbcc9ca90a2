// The outer levels of an export request, walked on the wire.
#include <climits>
#include <cstdio>
#include <mutex>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>

#include "base/text.h"
#include "otlp/mapping.h"
#include "otlp/wire.h"

namespace skelmir::otlp {
namespace {

constexpr uint32_t kResourcesField = 1;
constexpr uint32_t kMessageField = 1;
constexpr uint32_t kChildrenField = 2;
constexpr uint32_t kSchemaURLField = 3;
constexpr int kResourceLevel = 1;
constexpr int kScopeLevel = 2;

// The protobuf library logs every string field with invalid UTF-8 it
// refuses. Those bodies come from outside and are answered as invalid, so
// the library's own messages would only let a sender flood the log; fatal
// ones still reach standard error.
void QuietProtobufLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    google::protobuf::SetLogHandler([](google::protobuf::LogLevel level, const char* file, int line,
                                       const std::string& message) {
      if (level == google::protobuf::LOGLEVEL_FATAL) {
        std::fprintf(stderr, "protobuf %s:%d: %s\n", file, line, message.c_str());
      }
    });
  });
}

// Checks one resource or scope of the request and merges the occurrences
// of its own message (field 1) into `message`, in order, each of which must
// parse on its own; `present` tells whether there was one. Its children
// (field 2) are visited afterwards, so that a message written after them
// still applies to them. False on a malformed level or occurrence, or a
// schema URL that is not valid UTF-8 (a text field the library would
// refuse).
bool ReadLevel(std::string_view bytes, int level, google::protobuf::MessageLite& message,
               bool& present) {
  WireFields fields(bytes, kMessageNestingLimit - level);
  WireField field;
  while (fields.Next(field)) {
    if (field.type != kWireLength) continue;
    if (field.number == kMessageField) {
      if (!MergePart(field.bytes, level + 1, message)) return false;
      present = true;
    }
    if (field.number == kSchemaURLField && !base::ValidUTF8(field.bytes)) return false;
  }
  return fields.ok();
}

// Calls visit(child bytes) for each field 2 of an already checked level.
template <typename Visit>
base::Status ForEachChild(std::string_view bytes, Visit visit) {
  WireFields fields(bytes, kMessageNestingLimit);
  WireField field;
  while (fields.Next(field)) {
    if (field.type != kWireLength || field.number != kChildrenField) continue;
    if (auto s = visit(field.bytes); !s) return s;
  }
  return base::Ok();
}

base::Status VisitScope(std::string_view bytes, const Attributes& base,
                        const RecordVisitor& visit) {
  common_pb::InstrumentationScope scope;
  bool present = false;
  if (!ReadLevel(bytes, kScopeLevel, scope, present)) return base::Fail(kInvalidPayload);
  auto layer = ScopeAttributes(base, present ? &scope : nullptr);
  if (!layer) return base::Fail(layer.error());
  return ForEachChild(bytes, [&](std::string_view record) { return visit(record, *layer); });
}

base::Status VisitResource(std::string_view bytes, const RecordVisitor& visit) {
  resource_pb::Resource resource;
  bool present = false;
  if (!ReadLevel(bytes, kResourceLevel, resource, present)) return base::Fail(kInvalidPayload);
  auto base = BaseAttributes(present ? &resource : nullptr);
  if (!base) return base::Fail(base.error());
  return ForEachChild(bytes,
                      [&](std::string_view scope) { return VisitScope(scope, *base, visit); });
}

}  // namespace

bool MergePart(std::string_view bytes, int level, google::protobuf::MessageLite& message) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return false;
  QuietProtobufLog();
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  in.SetRecursionLimit(kMessageNestingLimit - level);
  return message.MergeFromCodedStream(&in) && in.ConsumedEntireMessage();
}

bool ParsePart(std::string_view bytes, int level, google::protobuf::MessageLite& message) {
  message.Clear();
  return MergePart(bytes, level, message);
}

base::Status ForEachRecord(std::string_view request, const RecordVisitor& visit) {
  WireFields fields(request, kMessageNestingLimit);
  WireField field;
  while (fields.Next(field)) {
    if (field.type != kWireLength || field.number != kResourcesField) continue;
    if (auto s = VisitResource(field.bytes, visit); !s) return s;
  }
  if (!fields.ok()) return base::Fail(kInvalidPayload);
  return base::Ok();
}

}  // namespace skelmir::otlp
