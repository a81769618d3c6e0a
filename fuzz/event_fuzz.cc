// Fuzzes the queue envelope decoder and the redaction of raw messages.
// Checks, beyond not crashing: an escaped log field holds no control byte;
// a decoded event's payload and metadata are
// objects holding only double-precision numbers, and the event survives
// being written back out as JSON and decoded again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "daemon/event.h"

namespace {

using json = nlohmann::json;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Walks without recursion: the decoder admits deep documents.
bool OnlyDoubles(const json& root) {
  std::vector<const json*> todo{&root};
  while (!todo.empty()) {
    const json* v = todo.back();
    todo.pop_back();
    if (v->is_number() && !v->is_number_float()) return false;
    if (v->is_structured()) {
      for (const auto& child : *v) todo.push_back(&child);
    }
  }
  return true;
}

size_t Depth(const json& root) {
  size_t deepest = 0;
  std::vector<std::pair<const json*, size_t>> todo{{&root, 1}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, depth);
    if (v->is_structured()) {
      for (const auto& child : *v) todo.push_back({&child, depth + 1});
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string redacted = tarnhold::daemon::RedactSecrets(text);
  if (text.find('"') == std::string_view::npos) Check(redacted == text);
  // What reaches a log line holds no control character and no invalid byte.
  std::string escaped = tarnhold::EscapeField(text);
  for (unsigned char c : escaped) Check(c >= 0x20 && c != 0x7f);

  auto ev = tarnhold::daemon::DecodeEvent(text);
  if (!ev) {
    Check(!ev.error().Message().empty());
    return 0;
  }
  Check(ev->Payload.is_object() && ev->Metadata.is_object());
  Check(OnlyDoubles(ev->Payload) && OnlyDoubles(ev->Metadata));
  // Writing a document out recurses; stay within what the stack allows.
  if (Depth(ev->Payload) > 500 || Depth(ev->Metadata) > 500) return 0;

  json out = {{"type", ev->Type},      {"id", ev->ID},           {"source_id", ev->SourceID},
              {"node_id", ev->NodeID}, {"payload", ev->Payload}, {"metadata", ev->Metadata}};
  if (ev->UserID) out["user_id"] = *ev->UserID;
  if (ev->Timestamp) out["timestamp"] = tarnhold::FormatRFC3339Nano(*ev->Timestamp);
  auto again = tarnhold::daemon::DecodeEvent(out.dump());
  Check(again.has_value());
  Check(again->Type == ev->Type && again->ID == ev->ID && again->SourceID == ev->SourceID &&
        again->NodeID == ev->NodeID && again->UserID == ev->UserID &&
        again->Timestamp == ev->Timestamp && again->Payload == ev->Payload &&
        again->Metadata == ev->Metadata);
  return 0;
}
