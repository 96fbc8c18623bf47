// libFuzzer target: the JSON reader and the API records' decoders. The first
// byte picks a record, the rest is the request body. Stops on a broken
// promise: a parsed value that does not read back the same after writing, a
// stream decoder that claims more bytes than it had, a failed decode that
// changed its record, or a decoded record whose encoding does not decode to
// itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "client/records.h"
#include "internal/base/json.h"
#include "tests/fuzzing/roundtrip.h"

namespace {

namespace json = base::json;

// Recurses through arrays and objects in stored order, so that checkReader can parse the output
// again and compare it position by position.
void writeValue(json::Writer& w, const json::Value& v) {
  switch (v.kind) {
    case json::Value::Kind::Null: w.Null(); break;
    case json::Value::Kind::Bool: w.Bool(v.boolean); break;
    // The number's stored text is written unchanged. Going through a double could turn 1.0 into 1,
    // and same compares the text.
    case json::Value::Kind::Number: w.Raw(v.text); break;
    case json::Value::Kind::String: w.String(v.text); break;
    case json::Value::Kind::Array:
      w.BeginArray();
      for (const json::Value& item : v.items) writeValue(w, item);
      w.EndArray();
      break;
    case json::Value::Kind::Object:
      w.BeginObject();
      for (const json::Member& m : v.members) {
        w.Key(m.first);
        writeValue(w, m.second);
      }
      w.EndObject();
      break;
  }
}

// Members are matched by position, so the same keys in another order count as different.
bool same(const json::Value& a, const json::Value& b) {
  if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text) return false;
  // Equal sizes are settled first because the loops below index b with a's bounds.
  if (a.items.size() != b.items.size() || a.members.size() != b.members.size()) return false;
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!same(a.items[i], b.items[i])) return false;
  }
  for (size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].first != b.members[i].first) return false;
    if (!same(a.members[i].second, b.members[i].second)) return false;
  }
  return true;
}

void checkReader(std::string_view text) {
  size_t used = 0;
  base::Result<json::Value> first = json::ParseFirst(text, &used);
  if (first && used > text.size()) __builtin_trap();
  base::Result<json::Value> v = json::Parse(text);
  if (!v) return;
  // Text that Parse accepts must give the same value through ParseFirst. The reverse is not
  // demanded: when Parse alone fails, the check has already ended.
  if (!first || !same(*first, *v)) __builtin_trap();
  std::string out;
  json::Writer w(out);
  writeValue(w, *v);
  if (w.error()) __builtin_trap();
  base::Result<json::Value> back = json::Parse(out);
  if (!back || !same(*back, *v)) __builtin_trap();
}

template <class T>
void checkRecord(std::string_view text) {
  // A pull request also has a source string computed from it, so both decoded copies must agree on
  // that too.
  if constexpr (std::is_same_v<T, client::PullImageRequest>) {
    fuzzing::checkRoundTrip<T>(text, [](const T& first, const T& again) {
      base::Result<std::string> a = first.SourceString();
      base::Result<std::string> b = again.SourceString();
      // Both must succeed or both fail. Once that holds, testing a alone is enough before reading
      // a and b; two errors are not compared.
      if (static_cast<bool>(a) != static_cast<bool>(b) || (a && *a != *b)) __builtin_trap();
    });
  } else {
    fuzzing::checkRoundTrip<T>(text);
  }
}

using records = std::tuple<
    client::ImageSource, client::PullImageRequest, client::DownloadRequest, client::CVMFSListRequest,
    client::CVMFSReadRequest, client::ShareMount, client::PortForward, client::NetworkConfig,
    client::CreateInstanceRequest, client::StartInstanceRequest, client::RunRequest,
    client::ErrorResponse, client::ExecResponse, client::VMSupportedResponse,
    client::CapabilitiesResponse, client::KernelState, client::ImageState,
    client::ImageMetadataState, client::EmulatorState, client::InstanceState,
    client::CVMFSDirectoryEntry, client::CVMFSListResponse, client::CVMFSReadResponse,
    client::ProgressEvent, client::BootEvent, client::ExecEvent, client::ExecRequest,
    client::ExecInput, client::ServerHello>;

template <size_t... I>
void checkRecordAt(size_t which, std::string_view text, std::index_sequence<I...>) {
  ((which == I ? checkRecord<std::tuple_element_t<I, records>>(text) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no record to pick, and size - 1 would wrap around.
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The reader check runs whichever record the first byte picks.
  checkReader(text);
  constexpr size_t n = std::tuple_size_v<records>;
  // With 29 records, a first byte of 31 picks index 2. Adding or reordering records changes what a
  // saved input selects.
  checkRecordAt(data[0] % n, text, std::make_index_sequence<n>{});
  return 0;
}
