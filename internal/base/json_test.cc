/*
 * Checks the JSON writer and reader against exact text: string escapes, number forms, whole
 * records and values read one after another from a stream. Inner and Sample each name their fields
 * once, in Fields, and that single list serves both Marshal and Unmarshal. An Error is true when
 * something failed, while a Result is true when it holds a value, so a good Unmarshal is checked
 * with ASSERT_FALSE and a good ParseFirst with ASSERT_TRUE. The tests share these definitions but
 * no state.
 */
#include "internal/base/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace base::json {
namespace {

std::string escaped(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

TEST(JSONWriteTest, StringEscapes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\rbs\\", R"("tab\tnl\ncr\rbs\\")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"h\xc3\xa9llo \xe6\x97\xa5", "\"h\xc3\xa9llo \xe6\x97\xa5\""},
      {"bad\xff byte", R"("bad\ufffd byte")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"cut \xe6\x97", R"("cut \ufffd\ufffd")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.in;
}

// The cases sit on both sides of the two switches to exponent form: 1e-6 is still written out but
// 1e-7 is not, and 1e20 is still written out but 1e21 is not. Negative zero keeps its sign.
TEST(JSONWriteTest, ShortestNumbers) {
  const struct {
    double in;
    std::string out;
  } cases[] = {
      {0, "0"}, {-0.0, "-0"}, {1, "1"}, {30, "30"}, {0.5, "0.5"}, {1.5, "1.5"},
      {0.1, "0.1"}, {1e-6, "0.000001"}, {1e-7, "1e-7"}, {1.5e-7, "1.5e-7"}, {1e-10, "1e-10"},
      {123456789, "123456789"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"},
      {1.2345e25, "1.2345e+25"}, {-1e21, "-1e+21"}, {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    Result<std::string> s = FormatNumber(c.in);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, c.out);
  }
  // JSON has no spelling for these three, so they must come back as errors and not as text.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(FormatNumber(bad));
  }
}

// An empty status is still written, but a zero count is left out, so a default Inner becomes
// {"status":""} and never {}.
struct Inner {
  std::string Status;
  int64_t Count = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("status", s.Status, Always);
    v("count", s.Count, Omit);
  }
};

// Holds one field of each kind the codec is tested with. Words is optional and Always, so an
// absent list shows as null and an empty one as []; Extra is optional and Omit, so it vanishes
// when absent. The order of the calls in Fields is the order of the keys in the output.
struct Sample {
  std::string Name;
  std::string Note;
  int64_t Signed = 0;
  uint64_t Unsigned = 0;
  double Ratio = 0;
  bool Flag = false;
  std::vector<std::string> Tags;
  std::optional<std::vector<std::string>> Words;
  Bytes Data;
  Inner State;
  std::optional<Inner> Extra;
  std::vector<Inner> List;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name, Always);
    v("note", s.Note, Omit);
    v("signed", s.Signed, Omit);
    v("unsigned", s.Unsigned, Omit);
    v("ratio", s.Ratio, Omit);
    v("flag", s.Flag, Omit);
    v("tags", s.Tags, Omit);
    v("words", s.Words, Always);
    v("data", s.Data, Omit);
    v("state", s.State, Always);
    v("extra", s.Extra, Omit);
    v("list", s.List, Omit);
  }
};

TEST(JSONRecordTest, OmissionRules) {
  Sample empty;
  EXPECT_EQ(*Marshal(empty), R"({"name":"","words":null,"state":{"status":""}})");

  Sample full;
  full.Name = "n";
  full.Note = "x";
  full.Signed = -3;
  // The largest uint64_t, which neither int64_t nor double can hold exactly; it must come out
  // digit for digit.
  full.Unsigned = 18446744073709551615ull;
  full.Ratio = 0.25;
  full.Flag = true;
  full.Tags = {"a", "b"};
  // Present but empty, which must give [] where the empty record above gave null.
  full.Words.emplace();
  full.Data = {0xde, 0xad};
  full.State.Count = 2;
  // An Extra that is present is written even though its count is zero; only the count inside it is
  // dropped.
  full.Extra = Inner{"s", 0};
  full.List = {Inner{"a", 1}};
  EXPECT_EQ(*Marshal(full),
            R"({"name":"n","note":"x","signed":-3,"unsigned":18446744073709551615,"ratio":0.25,)"
            R"("flag":true,"tags":["a","b"],"words":[],"data":"3q0=","state":{"status":"","count":2},)"
            R"("extra":{"status":"s"},"list":[{"status":"a","count":1}]})");

  // Sample has no operator==, so the round trip is judged by writing both records again and
  // comparing the text.
  Sample back;
  ASSERT_FALSE(Unmarshal(*Marshal(full), back));
  EXPECT_EQ(*Marshal(back), *Marshal(full));
}

// Each level indents by two spaces, and the empty list stays [] on one line instead of being split
// over two.
TEST(JSONRecordTest, IndentedLikeFilesOnDisk) {
  Sample s;
  s.Tags = {"a"};
  s.Words.emplace();
  EXPECT_EQ(*MarshalIndent(s),
            "{\n  \"name\": \"\",\n  \"tags\": [\n    \"a\"\n  ],\n  \"words\": [],\n"
            "  \"state\": {\n    \"status\": \"\"\n  }\n}");
}

TEST(JSONRecordTest, NotANumberFailsTheRecord) {
  Sample s;
  // ratio is an Omit field, but NaN does not count as zero, so it reaches the number writer and
  // its error becomes the result of Marshal.
  s.Ratio = std::nan("");
  Result<std::string> out = Marshal(s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "json: unsupported value: NaN");
}

// Keys match whatever their case, unknown keys are skipped with everything nested in them, and the
// last of several duplicates wins. A null leaves a plain field alone, so "a" followed by null
// stays "a".
TEST(JSONReadTest, KeyRules) {
  const struct {
    std::string in;
    std::string name;
    int64_t signed_;
  } cases[] = {
      {R"({"NAME":"x"})", "x", 0},
      {R"({"name":"a","Name":"b"})", "b", 0},
      {R"({"name":"a","name":null})", "a", 0},
      {R"({"unknown":{"deep":[1,2]},"name":"x"})", "x", 0},
      {"{\"si\xe2\x80\xaa\":1}", "", 0},                 // not a fold of "signed"
      {"{\"\xc5\xbfigned\":7}", "", 7},                  // LONG S folds to s
      {R"({"signed":null,"name":null})", "", 0},
  };
  for (const auto& c : cases) {
    Sample s;
    Error err = Unmarshal(c.in, s);
    ASSERT_FALSE(err) << c.in << ": " << err.message();
    EXPECT_EQ(s.Name, c.name) << c.in;
    EXPECT_EQ(s.Signed, c.signed_) << c.in;
  }
}

// An integer field goes by how the number is written, so 1e2 is refused although it equals 100.
// The range cases are one past the limit: 9223372036854775808 for int64_t, 18446744073709551616
// for uint64_t and 256 for a byte.
TEST(JSONReadTest, RefusesWrongValues) {
  const struct {
    std::string in, message;
  } cases[] = {
      {R"({"signed":1.5})", R"(json: cannot unmarshal number 1.5 into field "signed" of type integer)"},
      {R"({"signed":1e2})", R"(json: cannot unmarshal number 1e2 into field "signed" of type integer)"},
      {R"({"signed":9223372036854775808})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "signed" of type integer)"},
      {R"({"unsigned":-1})", R"(json: cannot unmarshal number -1 into field "unsigned" of type unsigned integer)"},
      {R"({"unsigned":18446744073709551616})",
       R"(json: cannot unmarshal number 18446744073709551616 into field "unsigned" of type unsigned integer)"},
      {R"({"name":5})", R"(json: cannot unmarshal number 5 into field "name" of type string)"},
      {R"({"flag":"true"})", R"(json: cannot unmarshal string into field "flag" of type bool)"},
      {R"({"tags":"a"})", R"(json: cannot unmarshal string into field "tags" of type list)"},
      {R"({"state":[]})", R"(json: cannot unmarshal array into field "state" of type object)"},
      {R"({"data":"!!!"})", "illegal base64 data at input byte 0"},
      {R"({"data":[1,256]})", R"(json: cannot unmarshal number 256 into field "data" of type byte)"},
      {R"([1])", "json: cannot unmarshal array into value of type object"},
      {"", "unexpected end of JSON input"},
      {R"({"name":)", "unexpected end of JSON input"},
      {R"({"name":"x"} x)", R"(invalid character "x" after top-level value)"},
  };
  for (const auto& c : cases) {
    Sample s;
    // A value no case contains, so a partial write would show. The last case matters most: its
    // object is complete and sets name to "x", and only the text after it fails.
    s.Name = "kept";
    Error err = Unmarshal(c.in, s);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.message(), c.message) << c.in;
    EXPECT_EQ(s.Name, "kept") << "a failed decode must leave the record as it was";
  }
}

TEST(JSONReadTest, AcceptsRangesAndByteForms) {
  Sample s;
  // The literal is split around "\xff" because a raw string would keep the backslash as text. Here
  // 1e2 is accepted, since ratio is a double, and data comes as a list of numbers instead of
  // base64.
  ASSERT_FALSE(Unmarshal(
      R"({"signed":-9223372036854775808,"unsigned":18446744073709551615,"ratio":1e2,)"
      R"("data":[0,255],"words":["w"],"extra":{"status":"e"},"name":"bad)" "\xff" R"("})", s));
  EXPECT_EQ(s.Signed, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(s.Unsigned, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(s.Ratio, 100);
  EXPECT_EQ(s.Data, (Bytes{0, 255}));
  ASSERT_TRUE(s.Words);
  EXPECT_EQ(*s.Words, std::vector<std::string>{"w"});
  ASSERT_TRUE(s.Extra);
  EXPECT_EQ(s.Extra->Status, "e");
  EXPECT_EQ(s.Name, "bad\xef\xbf\xbd");

  // Decodes into the record filled above: null empties an optional field, unlike a plain one,
  // which keeps its value.
  ASSERT_FALSE(Unmarshal(R"({"words":null,"extra":null})", s));
  EXPECT_FALSE(s.Words);
  EXPECT_FALSE(s.Extra);
}

TEST(JSONReadTest, FirstValueOfAStream) {
  size_t used = 0;
  std::string_view stream = " {\"a\":1}\n{\"b\":2}";
  Result<Value> v = ParseFirst(stream, &used);
  ASSERT_TRUE(v);
  ASSERT_NE(v->find("a"), nullptr);
  EXPECT_EQ(v->find("a")->text, "1");
  // substr reads used before the call starts, so passing &used again to be overwritten does no
  // harm. The offset counts from the start of the view passed in, not of the whole stream.
  Result<Value> next = ParseFirst(stream.substr(used), &used);
  ASSERT_TRUE(next);
  ASSERT_NE(next->find("b"), nullptr);
  // Nothing but white space gives ErrEOF, which lets a reading loop tell the end of the stream
  // from broken input.
  Result<Value> none = ParseFirst(" \n", &used);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrEOF));
}

}  // namespace
}  // namespace base::json
