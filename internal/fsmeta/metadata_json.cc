/*
 * Writes the metadata map as JSON indented by two spaces, one member per path, and reads it back.
 * An error at any entry ends the call, so no partial text or map is returned.
 */
#include "internal/fsmeta/fsmeta.h"

namespace fsmeta {

base::Result<std::string> MarshalMetadata(const Metadata& meta) {
  std::string out;
  base::json::Writer w(out, 2);
  w.BeginObject();
  for (const auto& [path, entry] : meta) {
    w.Key(path);
    base::json::Encode(w, entry);
  }
  w.EndObject();
  if (w.error()) return w.error();
  return out;
}

base::Result<Metadata> UnmarshalMetadata(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return v.error();
  Metadata meta;
  if (v->isNull()) return meta;
  if (v->kind != base::json::Value::Kind::Object) return base::json::TypeError(*v, "object", "");
  for (const auto& [path, value] : v->members) {
    // A fresh entry per member keeps fields left out at their defaults, even for a repeated path.
    Entry e;
    if (base::Error err = base::json::Decode(value, e)) return err;
    meta[path] = e;
  }
  return meta;
}

}  // namespace fsmeta
