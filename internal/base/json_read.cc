/*
 * Turns JSON text into a Value tree and reads scalars out of that tree for the record decoder in
 * json.h. Parse and ParseFirst both go through parseSome, which runs Boost.JSON's event parser
 * with a TreeBuilder as its handler. The builder keeps open containers on a stack, attaches each
 * one to its parent when it closes, and charges what it stores against a budget. The Decode
 * functions then check a value's kind and write their target only on success.
 */
#include <boost/json/basic_parser_impl.hpp>

#include <charconv>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/utf8.h"

namespace base::json {

// The extern declaration in json.h gives this constant external linkage; a const at namespace
// scope would otherwise be private to its source file.
const Error ErrTooLarge = Error::New("JSON value too large to decode");

namespace {

using boost::json::error_code;
using boost::json::string_view;

// Builds a Value tree; unlike a map-based document it keeps duplicate keys and
// the literal text of numbers, which the reading rules need.
struct TreeBuilder {
  // Boost.JSON requires these four limits of a handler. The largest size_t means they never bind,
  // which leaves the budget and the nesting depth as the limits in force.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Open containers, outermost first. The last one receives the next value.
  std::vector<Value> stack;
  // Arrays have no slot here, so the last key always belongs to the innermost open object.
  std::vector<std::string> keys;  // pending key per open object
  std::string part;               // pieces of the current string or number
  std::string key;
  // Set once the outermost value is complete.
  Value root;
  // What the tree may take, counted as the values and texts it holds with
  // room for their lists' growth; past it the parse stops.
  size_t budget = SIZE_MAX;
  // Tells a spent budget apart from a syntax error, as both reach parseSome as an error code.
  bool overBudget = false;

  // Takes a cost off what is left of the budget, comparing first because the unsigned subtraction
  // would wrap. A key is charged like a value: {"a":1} pays for the object, the key and the
  // number, 6 * sizeof(Member) + 2 in all.
  bool charge(size_t text, error_code& ec) {
    size_t cost = 2 * sizeof(Member) + text;
    if (cost > budget) {
      overBudget = true;
      // Boost.JSON expects a handler that returns false to have set the error code.
      ec = make_error_code(std::errc::value_too_large);
      return false;
    }
    budget -= cost;
    return true;
  }

  void attach(Value v) {
    if (stack.empty()) {
      root = std::move(v);
      return;
    }
    Value& top = stack.back();
    if (top.kind == Value::Kind::Array) {
      top.items.push_back(std::move(v));
    } else {
      // The key is moved out but its slot stays, and on_key fills it again before the object's
      // next value arrives.
      top.members.push_back(Member{std::move(keys.back()), std::move(v)});
    }
  }
  bool open(Value::Kind kind) {
    Value v;
    v.kind = kind;
    stack.push_back(std::move(v));
    if (kind == Value::Kind::Object) keys.emplace_back();
    return true;
  }
  bool close() {
    Value v = std::move(stack.back());
    stack.pop_back();
    // The closed object's slot has to go before attach runs. In {"a":{"b":1}} the inner object
    // would otherwise be attached under its own last key slot instead of "a".
    if (v.kind == Value::Kind::Object) keys.pop_back();
    attach(std::move(v));
    return true;
  }
  bool scalar(Value::Kind kind, std::string text = {}, bool b = false) {
    Value v;
    v.kind = kind;
    v.text = std::move(text);
    v.boolean = b;
    attach(std::move(v));
    return true;
  }
  std::string take(string_view last) {
    part.append(last.data(), last.size());
    std::string s = std::move(part);
    // A moved-from string has unspecified content, so it is cleared before the next token starts
    // to collect.
    part.clear();
    return s;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code& ec) { return charge(0, ec) && open(Value::Kind::Array); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_object_begin(error_code& ec) { return charge(0, ec) && open(Value::Kind::Object); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    // The size is taken before take(s) empties part.
    if (!charge(part.size() + s.size(), ec)) return false;
    // Sanitizing waits for the whole string, because a multi-byte character may be split between
    // two pieces.
    return scalar(Value::Kind::String, utf8::Sanitize(take(s)));
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code& ec) {
    if (!charge(part.size() + s.size(), ec)) return false;
    keys.back() = utf8::Sanitize(take(s));
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  // The number Boost has already converted is dropped and its literal kept, so the decoders can
  // tell 1 from 1.0 and no digits are lost.
  bool number(string_view s, error_code& ec) {
    return charge(part.size() + s.size(), ec) && scalar(Value::Kind::Number, take(s));
  }
  bool on_int64(int64_t, string_view s, error_code& ec) { return number(s, ec); }
  bool on_uint64(uint64_t, string_view s, error_code& ec) { return number(s, ec); }
  bool on_double(double, string_view s, error_code& ec) { return number(s, ec); }
  bool on_bool(bool b, error_code& ec) { return charge(0, ec) && scalar(Value::Kind::Bool, {}, b); }
  bool on_null(error_code& ec) { return charge(0, ec) && scalar(Value::Kind::Null); }
  // Part of the handler interface; parseSome leaves comments disabled, so they are rejected as
  // syntax errors.
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True for an empty text too, which Parse relies on to report the end of input.
bool allBlank(std::string_view s) {
  for (char c : s) {
    if (!blank(c)) return false;
  }
  return true;
}

Result<Value> parseSome(std::string_view text, size_t* consumed, size_t budget = SIZE_MAX) {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  // Destroying a Value recurses through its children, so nesting depth costs stack and needs a
  // bound.
  opt.max_depth = 10000;
  boost::json::basic_parser<TreeBuilder> p(opt);
  p.handler().budget = budget;
  error_code ec;
  // The false says that no more text follows, so a number at the very end counts as finished and a
  // cut-off value gives the incomplete error.
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  // Comes before the test of ec, which is set in this case as well and would be reported as
  // invalid JSON.
  if (p.handler().overBudget) return ErrTooLarge;
  if (ec) {
    if (ec == boost::json::error::incomplete) return Error::New("unexpected end of JSON input");
    return Errorf("invalid JSON at offset %d: %s", n, ec.message());
  }
  *consumed = n;
  return std::move(p.handler().root);
}

// Accepts -12 but not 1.0, 1e3 or a lone minus sign. The range is left to the callers.
bool integerLiteral(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Folds a key for the case-blind match: ASCII letters, and the two non-ASCII
// runes that fold to ASCII letters (KELVIN SIGN to k, LONG S to s).
std::string foldKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Each step removes at least one byte even if the decoder reports size 0, so the loop ends on
  // any input.
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeRune(s);
    if (d.rune == 0x212A) {
      out += 'k';
    } else if (d.rune == 0x17F) {
      out += 's';
    } else if (d.size == 1 && s[0] >= 'A' && s[0] <= 'Z') {
      out += static_cast<char>(s[0] - 'A' + 'a');
    } else {
      out.append(s.substr(0, d.size ? d.size : 1));
    }
    s.remove_prefix(d.size ? d.size : 1);
  }
  return out;
}

}  // namespace

const Value* Value::find(std::string_view key) const {
  // Searching from the back makes the last duplicate win: {"a":1,"a":2} finds 2. The pointer
  // refers into members and is valid only while that list is unchanged.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Result<Value> Parse(std::string_view text) {
  if (allBlank(text)) return Error::New("unexpected end of JSON input");
  size_t n = 0;
  Result<Value> v = parseSome(text, &n);
  if (!v) return v;
  for (size_t i = n; i < text.size(); ++i) {
    if (!blank(text[i])) {
      // The view covers one byte, so a multi-byte character is shown as the escape of its first
      // byte.
      return Errorf("invalid character %q after top-level value", std::string_view(&text[i], 1));
    }
  }
  return v;
}

Result<Value> ParseFirst(std::string_view text, size_t* consumed, size_t budget) {
  size_t skip = 0;
  while (skip < text.size() && blank(text[skip])) ++skip;
  if (skip == text.size()) return ErrEOF;
  size_t n = 0;
  Result<Value> v = parseSome(text.substr(skip), &n, budget);
  // Counts the skipped blanks as well: two blanks and {} give 4. On failure consumed is left
  // alone.
  if (v) *consumed = skip + n;
  return v;
}

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Number: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  return "value";
}

bool KeyFold(std::string_view a, std::string_view b) {
  // A quick pass for keys of equal length that differ only in ASCII case. It can only prove a
  // match: LONG S takes two bytes but folds to the one-byte s, so keys of different lengths may
  // still be equal and go on to the full folding.
  if (a.size() == b.size()) {
    bool same = true;
    for (size_t i = 0; i < a.size() && same; ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      same = x == y;
    }
    if (same) return true;
  }
  return foldKey(a) == foldKey(b);
}

Error TypeError(const Value& v, std::string_view type, std::string_view where) {
  std::string what(KindName(v.kind));
  // Numbers show their literal, as in "number 1.5", which explains why an integer field refused
  // it.
  if (v.kind == Value::Kind::Number) what += " " + v.text;
  if (where.empty()) return Errorf("json: cannot unmarshal %s into value of type %s", what, type);
  return Errorf("json: cannot unmarshal %s into field %q of type %s", what, where, type);
}

Error DecodeString(const Value& v, std::string& out, std::string_view where) {
  // Null counts as success and leaves the target as it was; the bool and number decoders do the
  // same.
  if (v.isNull()) return Error();
  if (v.kind != Value::Kind::String) return TypeError(v, "string", where);
  out = v.text;
  return Error();
}

Error DecodeBool(const Value& v, bool& out, std::string_view where) {
  if (v.isNull()) return Error();
  if (v.kind != Value::Kind::Bool) return TypeError(v, "bool", where);
  out = v.boolean;
  return Error();
}

Error DecodeInt(const Value& v, int64_t& out, std::string_view where) {
  if (v.isNull()) return Error();
  if (v.kind != Value::Kind::Number || !integerLiteral(v.text)) return TypeError(v, "integer", where);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  // Catches overflow: 9223372036854775808 is a proper integer literal but one too large for
  // int64_t. Narrower types are checked by Decode in json.h.
  if (ec != std::errc() || end != v.text.data() + v.text.size()) return TypeError(v, "integer", where);
  out = n;
  return Error();
}

Error DecodeUint(const Value& v, uint64_t& out, std::string_view where) {
  if (v.isNull()) return Error();
  // The minus sign is tested after integerLiteral, which has by then ruled out an empty text. Even
  // -0 is refused.
  if (v.kind != Value::Kind::Number || !integerLiteral(v.text) || v.text[0] == '-') {
    return TypeError(v, "unsigned integer", where);
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  if (ec != std::errc() || end != v.text.data() + v.text.size()) return TypeError(v, "unsigned integer", where);
  out = n;
  return Error();
}

Error DecodeFloat(const Value& v, double& out, std::string_view where) {
  if (v.isNull()) return Error();
  if (v.kind != Value::Kind::Number) return TypeError(v, "number", where);
  double d = 0;
  auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
  // A literal beyond the range of double, such as 1e400, is an error and does not become infinity.
  if (ec != std::errc() || end != v.text.data() + v.text.size()) return TypeError(v, "number", where);
  out = d;
  return Error();
}

Error DecodeBytes(const Value& v, Bytes& out, std::string_view where) {
  if (v.isNull()) {
    // Unlike the other scalar decoders, null empties the target here.
    out.clear();
    return Error();
  }
  if (v.kind == Value::Kind::String) {
    Result<std::vector<uint8_t>> b = Base64Decode(v.text);
    if (!b) return b.error();
    out = std::move(*b);
    return Error();
  }
  if (v.kind != Value::Kind::Array) return TypeError(v, "bytes", where);
  // Collected in a local list, so a bad item leaves the target unchanged.
  Bytes b;
  b.reserve(v.items.size());
  for (const Value& item : v.items) {
    uint64_t n = 0;
    // A null item becomes a zero byte, which keeps the later bytes at their positions.
    if (item.isNull()) {
      b.push_back(0);
      continue;
    }
    // Replaces DecodeUint's own error, so that -1, 1.5 and 256 all report the type as byte.
    if (DecodeUint(item, n, where) || n > 255) return TypeError(item, "byte", where);
    b.push_back(static_cast<uint8_t>(n));
  }
  out = std::move(b);
  return Error();
}

}  // namespace base::json
