#include "companion/sim/simulation.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "messages/encode.h"

namespace vek::companion::sim {

void Append(Batch& out, std::string_view topic,
            const google::protobuf::Message& msg) {
  if (auto bad = FindInvalidUtf8(msg))
    Panicf("{}: {} is not UTF-8", msg.GetTypeName(), *bad);
  // Deterministic: map entries in key order, so the same state always gives
  // the same bytes.
  std::string payload;
  {
    google::protobuf::io::StringOutputStream stream(&payload);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    if (!msg.SerializeToCodedStream(&coded))
      Panicf("{}: cannot be serialised", msg.GetTypeName());
  }
  out.push_back({std::string(topic), std::move(payload)});
}

}  // namespace vek::companion::sim
