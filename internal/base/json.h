// The system's JSON: a writer that follows the wire rules exactly (key order as
// declared, "<>&" and U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD, shortest
// numbers with exponents only below 1e-6 or from 1e21), a reader that keeps
// duplicate keys and number literals, and a field-table codec for records.
//
// A record lists its fields once, for both directions:
//
//   struct ShareMount {
//     std::string Source, Mount;
//     bool Writable = false;
//     template <class S, class V> static void Fields(S& s, V& v) {
//       v("source", s.Source, json::Always);
//       v("mount", s.Mount, json::Always);
//       v("writable", s.Writable, json::Omit);
//     }
//   };
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace base::json {

using Bytes = std::vector<uint8_t>;

// ---- Writing ----

class Writer {
 public:
  // indent 0 writes compactly; otherwise each level is indented by that many
  // blanks and keys are followed by ": ".
  explicit Writer(std::string& out, int indent = 0) : out_(out), indent_(indent) {}

  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // A not-a-number or infinite value cannot be written and fails the writer.
  void Float(double v);
  void Bool(bool v);
  void Null();
  void Bytes(std::span<const uint8_t> b);
  // Inserts one already encoded value.
  void Raw(std::string_view json);

  // The first failure, if any; the output is then incomplete.
  const Error& error() const { return err_; }
  void Fail(Error err) {
    if (!err_) err_ = std::move(err);
  }

 private:
  void open(char c);
  void close(char c);
  void beforeValue();
  void newline();

  std::string& out_;
  int indent_;
  struct Level {
    bool empty = true;
  };
  std::vector<Level> levels_;
  bool afterKey_ = false;
  Error err_;
};

// Appends s as a quoted JSON string with the system's escapes.
void AppendQuoted(std::string& out, std::string_view s);
// The text of a float as the writer puts it, or an error for NaN and infinities.
Result<std::string> FormatNumber(double v);

// ---- Reading ----

struct Member;

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  // String: the decoded text, invalid UTF-8 replaced by U+FFFD. Number: the literal.
  std::string text;
  std::vector<Value> items;
  // Object members in document order, duplicates kept.
  std::vector<Member> members;

  bool isNull() const { return kind == Kind::Null; }
  // The last member with exactly this key, or null.
  const Value* find(std::string_view key) const;
};

// A key and its value; shaped like a pair, which cannot hold the incomplete Value.
struct Member {
  std::string first;
  Value second;
};

// Parses exactly one JSON value; white space may surround it.
Result<Value> Parse(std::string_view text);
// Parses the first JSON value of text and reports how many bytes it took, as a
// stream decoder does; an empty or blank text fails with ErrEOF. A tree that
// would take more than budget bytes fails with ErrTooLarge as soon as it does.
Result<Value> ParseFirst(std::string_view text, size_t* consumed, size_t budget = SIZE_MAX);
extern const Error ErrTooLarge;

// Name of a JSON kind for messages ("string", "number", "object", ...).
std::string_view KindName(Value::Kind kind);

// Key match of the reading rules: equal without regard to letter case.
bool KeyFold(std::string_view a, std::string_view b);

// ---- Records ----

enum Rule { Always, Omit };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

namespace detail {
struct FieldProbe {
  template <class F>
  void operator()(std::string_view, F&, Rule) {}
};
}  // namespace detail

template <class T>
concept Record = requires(const T& t, detail::FieldProbe& p) { T::Fields(t, p); };

// A type with its own encoding: `void EncodeJSON(Writer&) const` and
// `Error DecodeJSON(const Value&)`.
template <class T>
concept CustomCodec = requires(const T& t, T& m, Writer& w, const Value& v) {
  t.EncodeJSON(w);
  { m.DecodeJSON(v) } -> std::same_as<Error>;
};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value) {
    return v.empty();
  } else {
    return false;  // a nested record that is always present is never left out
  }
}

template <class T>
void Encode(Writer& w, const T& v);

namespace detail {

struct EncodeFields {
  Writer& w;
  template <class F>
  void operator()(std::string_view key, const F& value, Rule rule) {
    if (rule == Omit && IsEmpty(value)) return;
    w.Key(key);
    Encode(w, value);
  }
};

}  // namespace detail

template <class T>
void Encode(Writer& w, const T& v) {
  if constexpr (CustomCodec<T>) {
    v.EncodeJSON(w);
  } else if constexpr (Record<T>) {
    w.BeginObject();
    detail::EncodeFields f{w};
    T::Fields(v, f);
    w.EndObject();
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Float(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.Bytes(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      Encode(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& item : v) Encode(w, item);
    w.EndArray();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON encoding");
  }
}

// One record (or any encodable value) as compact JSON.
template <class T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  Writer w(out);
  Encode(w, v);
  if (w.error()) return w.error();
  return out;
}

// The same with two-space indentation, as files on disk are written.
template <class T>
Result<std::string> MarshalIndent(const T& v) {
  std::string out;
  Writer w(out, 2);
  Encode(w, v);
  if (w.error()) return w.error();
  return out;
}

// Decoding of scalars; where names the field for messages.
Error DecodeString(const Value& v, std::string& out, std::string_view where);
Error DecodeBool(const Value& v, bool& out, std::string_view where);
Error DecodeInt(const Value& v, int64_t& out, std::string_view where);
Error DecodeUint(const Value& v, uint64_t& out, std::string_view where);
Error DecodeFloat(const Value& v, double& out, std::string_view where);
Error DecodeBytes(const Value& v, Bytes& out, std::string_view where);
Error TypeError(const Value& v, std::string_view type, std::string_view where);

template <class T>
Error Decode(const Value& v, T& out, std::string_view where = {});

namespace detail {

// Applies one object member to the field it names: an exact key first, else a
// key equal without regard to case.
struct DecodeMember {
  DecodeMember(std::string_view k, const Value& v, bool e) : key(k), value(v), exact(e) {}
  std::string_view key;
  const Value& value;
  bool exact;
  bool matched = false;
  Error err;
  template <class F>
  void operator()(std::string_view field, F& target, Rule) {
    if (matched) return;
    if (exact ? field != key : !KeyFold(field, key)) return;
    matched = true;
    err = Decode(value, target, field);
  }
};

}  // namespace detail

template <class T>
Error Decode(const Value& v, T& out, std::string_view where) {
  if constexpr (CustomCodec<T>) {
    return out.DecodeJSON(v);
  } else if constexpr (Record<T>) {
    if (v.isNull()) return Error();
    if (v.kind != Value::Kind::Object) return TypeError(v, "object", where);
    for (const auto& [key, value] : v.members) {
      detail::DecodeMember exact{key, value, true};
      T::Fields(out, exact);
      if (exact.err) return exact.err;
      if (exact.matched) continue;
      detail::DecodeMember folded{key, value, false};
      T::Fields(out, folded);
      if (folded.err) return folded.err;
    }
    return Error();
  } else if constexpr (std::is_same_v<T, bool>) {
    return DecodeBool(v, out, where);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t n = out;
    Error err = DecodeInt(v, n, where);
    if (!err && (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())) {
      return TypeError(v, "integer", where);
    }
    if (!err) out = static_cast<T>(n);
    return err;
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t n = out;
    Error err = DecodeUint(v, n, where);
    if (!err && n > std::numeric_limits<T>::max()) return TypeError(v, "unsigned integer", where);
    if (!err) out = static_cast<T>(n);
    return err;
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = out;
    Error err = DecodeFloat(v, d, where);
    if (!err) out = static_cast<T>(d);
    return err;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return DecodeString(v, out, where);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return DecodeBytes(v, out, where);
  } else if constexpr (IsOptional<T>::value) {
    if (v.isNull()) {
      out.reset();
      return Error();
    }
    if (!out) out.emplace();
    return Decode(v, *out, where);
  } else if constexpr (IsVector<T>::value) {
    if (v.isNull()) {
      out.clear();
      return Error();
    }
    if (v.kind != Value::Kind::Array) return TypeError(v, "list", where);
    T items(v.items.size());
    for (size_t i = 0; i < v.items.size(); ++i) {
      if (Error err = Decode(v.items[i], items[i], where)) return err;
    }
    out = std::move(items);
    return Error();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON decoding");
  }
}

// Reads one JSON value into out by the reading rules. On failure out is left as
// it was.
template <class T>
Error Unmarshal(std::string_view text, T& out) {
  Result<Value> v = Parse(text);
  if (!v) return v.error();
  T tmp = out;
  if (Error err = Decode(*v, tmp)) return err;
  out = std::move(tmp);
  return Error();
}

}  // namespace base::json
