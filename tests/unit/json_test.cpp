/*
 * Pins down the JSON writer, the reader and the decoding of text into records, down to exact
 * output and error texts. Records are described by specializations of Fields, which hold the name
 * used in errors and the list of keys. A record whose members all decode without a document is
 * read straight from the text, while one with a Map or Raw member goes the generic way. Many tests
 * send one input down several routes and demand equal results. In decodeEach, faults of the text
 * come back as the status and faults of an element through a separate optional error.
 */
#include "platform/json.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using platform::json::Value;
namespace json = platform::json;

std::string jsonString(std::string_view s) {
  std::string out;
  json::appendString(out, s);
  return out;
}

std::string number(double d) {
  std::string out;
  json::appendDouble(out, d);
  return out;
}

TEST(JsonWriter, EscapesStringsByteExactly) {
  // Invalid UTF-8 gives one replacement character per bad byte, not one per sequence: the cut `e2
  // 82` gives two and the encoded surrogate `ed a0 80` gives three. Angle brackets, ampersands and
  // the two line separators are escaped although JSON allows them bare, while 0x7f stays as it is.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nfeed\rtab\t", R"("line\nfeed\rtab\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"\xe2\x80\xa8 and \xe2\x80\xa9", R"("\u2028 and \u2029")"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80\""},
      {"\x7f", "\"\x7f\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"truncated \xe2\x82", R"("truncated \ufffd\ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(jsonString(c.in), c.out);
  }
}

TEST(JsonWriter, WritesDoublesInShortestPlainOrExponentForm) {
  // The plain form reaches up to but not including 1e21, and down to 0.000001; beyond that an
  // exponent is written, without padding zeros. 9007199254740993 is 2^53 + 1, which a double
  // cannot hold, so the literal is already ...992 before the writer sees it.
  const struct {
    double in;
    std::string out;
  } cases[] = {
      {7.0, "7"},
      {-0.0, "-0"},
      {0.0, "0"},
      {2.5, "2.5"},
      {-12.75, "-12.75"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {1.5e-7, "1.5e-7"},
      {1e-100, "1e-100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {3300417852.0, "3300417852"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(number(c.in), c.out);
  }
}

TEST(JsonWriter, WritesMapsWithSortedKeysAndLastDuplicate) {
  // The second `a` replaces the first one whole, so nothing of the nested object is left. Sorting
  // happens on output, and 2.50 comes out as 2.5 because the number is written anew.
  auto parsed = json::parse(R"({"b":1,"a":{"z":true,"y":null},"c":[3,"x"],"a":2.50})");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(json::encode(*parsed), R"({"a":2.5,"b":1,"c":[3,"x"]})");
}

TEST(JsonWriter, PlacesCommasInNestedContainers) {
  std::string out;
  // The calls never mention commas; the writer has to work them out from what came before at the
  // same level. Empty containers and the raw text count as values too, so what follows them still
  // needs its comma.
  json::Writer w(out);
  w.beginObject();
  w.key("a");
  w.beginArray();
  w.integer(1);
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.string("s");
  w.endArray();
  w.key("b");
  w.raw("{\"x\":1}");
  w.key("c");
  w.null();
  w.endObject();
  EXPECT_EQ(out, R"({"a":[1,{},[],"s"],"b":{"x":1},"c":null})");
}

TEST(JsonReader, ParsesWholeInputOnly) {
  // Input that merely stops too early gets the same message wherever it stops, as `tru` and
  // `{"a":` show. An offset counts bytes from zero: in `[1,]` the bracket that should not be there
  // is at 3.
  const struct {
    std::string in;
    std::string error;  // empty: parses
  } cases[] = {
      {R"( {"a":1} )", ""},
      {"null", ""},
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"({"a":1} x)", "invalid character 'x' after top-level value"},
      {R"({"a":1}{})", "invalid character '{' after top-level value"},
      {"[1,]", "invalid character ']' at offset 3: syntax error"},
      {"tru", "unexpected end of JSON input"},
      {"nul!", "invalid character '!' at offset 3: syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto v = json::parse(c.in);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << v.error().message;
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message, c.error);
    }
  }
}

TEST(JsonReader, FirstValueIgnoresWhatFollows) {
  const auto obj = json::parseFirst(R"({"a":1} trailing garbage)");
  ASSERT_TRUE(obj) << obj.error().message;
  EXPECT_EQ(json::encode(*obj), R"({"a":1})");
  // A number has no closing mark, so here the end of the input is what ends it, and that must not
  // count as input cut short.
  const auto num = json::parseFirst("123");
  ASSERT_TRUE(num);
  EXPECT_EQ(num->asInt64(), 123);
  const auto empty = json::parseFirst("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "unexpected end of JSON input");
}

TEST(JsonReader, ReplacesInvalidUtf8InStrings) {
  // The key mixes an escape, which must become the two bytes of U+00E9, with a raw bad byte, which
  // must become U+FFFD, so both kinds of rewriting meet in one string.
  const auto v = json::parse("{\"k\\u00e9\xff\":\"a\xffz\"}");
  ASSERT_TRUE(v) << v.error().message;
  const auto& m = v->asObject().front();
  EXPECT_EQ(m.key, "k\xc3\xa9\xef\xbf\xbd");
  EXPECT_EQ(m.value.asString(), "a\xef\xbf\xbdz");
}

TEST(JsonReader, AcceptsDeepNestingUpToTheLimit) {
  // Balanced brackets make the text valid at both sizes, so depth is the one reason to refuse it.
  // 10001 levels are one more than the ten thousand that the next test parses.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_TRUE(json::parse(deep));
  const std::string tooDeep = std::string(10001, '[') + std::string(10001, ']');
  const auto v = json::parse(tooDeep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "exceeded max depth");
}

TEST(JsonValue, CopiesEncodesAndDropsTenThousandLevels) {
  // Mixed arrays and objects, with a sibling at each level so that the order shows too.
  std::string text;
  // A round opens two levels, an array and an object, so 5000 rounds make 10000. Copying, encoding
  // or destroying such a value by plain recursion would need that many nested calls and could run
  // out of stack. On output `a` comes before `b`, so the siblings move behind the nesting.
  for (int i = 0; i < 5000; ++i) text += R"([{"b":1,"a":)";
  text += "null";
  for (int i = 0; i < 5000; ++i) text += R"(},2])";
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  const Value copy =
      *parsed;  // NOLINT(performance-unnecessary-copy-initialization): the copy is tested
  // Dropping the parsed value before the copy is encoded shows that the copy does not depend on
  // the original's storage.
  parsed = Value();
  std::string expected;
  for (int i = 0; i < 5000; ++i) expected += R"([{"a":)";
  expected += "null";
  for (int i = 0; i < 5000; ++i) expected += R"(,"b":1},2])";
  EXPECT_EQ(json::encode(copy), expected);
  Value assigned;
  assigned = copy;
  EXPECT_EQ(json::encode(assigned), expected);
}

struct Inner {
  std::int64_t ID = 0;
  std::string Name;
};

// Has a member of every kind that the decoder tests name in their messages, from text and numbers
// to a nested record, a list, a map and a raw value. Extra and Anything can be empty, which is how
// a missing key differs from one that was given.
struct Outer {
  std::string Text;
  std::int64_t Count = 0;
  bool Flag = false;
  double Ratio = 0;
  Inner Child;
  std::vector<Inner> Items;
  json::Map Extra;
  json::Raw Anything;
};

// Made only of what decodes without a document.
struct Plain {
  std::string Text;
  std::int64_t Count = 0;
  bool Flag = false;
  double Ratio = 0;
  Inner Child;
  std::vector<Inner> Items;
  std::vector<std::string> Tags;
};

// Field names with a k and an s: KELVIN SIGN folds to k and LATIN SMALL LONG S to s, so keys
// spelled with them name these fields.
struct Folded {
  std::string Kind;
  std::int64_t Size = 0;
};

// The same fields beside a member that needs a document, so that it decodes the generic way.
struct FoldedBesideRaw {
  std::string Kind;
  std::int64_t Size = 0;
  json::Raw Rest;
};

// String fields only, with names of shared lengths and first and last letters, k's and s's.
struct Spelled {
  std::string ID;
  std::string Kind;
  std::string Kids;
  std::string Size;
  std::string Asks;
  std::string Name;
  std::string Names;
  std::string Shouted;
  std::string Desk;
  std::string SessionKeys;
};

}  // namespace

// A specialization must stand in a namespace that encloses its template, so the unnamed namespace
// is closed before this block and opened again after it. It must also come before the first use
// that would instantiate the general template. The `name` is what errors print, as in `field
// Inner.id`.
template <>
struct platform::json::Fields<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto list = std::tuple{field("id", &Inner::ID), field("name", &Inner::Name)};
};

template <>
struct platform::json::Fields<Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr auto list =
      std::tuple{field("text", &Outer::Text),   field("count", &Outer::Count),
                 field("flag", &Outer::Flag),   field("ratio", &Outer::Ratio),
                 field("child", &Outer::Child), field("items", &Outer::Items),
                 field("extra", &Outer::Extra), field("anything", &Outer::Anything)};
};

template <>
struct platform::json::Fields<Plain> {
  static constexpr std::string_view name = "Plain";
  static constexpr auto list = std::tuple{
      field("text", &Plain::Text),   field("count", &Plain::Count), field("flag", &Plain::Flag),
      field("ratio", &Plain::Ratio), field("child", &Plain::Child), field("items", &Plain::Items),
      field("tags", &Plain::Tags)};
};

template <>
struct platform::json::Fields<Folded> {
  static constexpr std::string_view name = "Folded";
  static constexpr auto list =
      std::tuple{field("kind", &Folded::Kind), field("size", &Folded::Size)};
};

template <>
struct platform::json::Fields<FoldedBesideRaw> {
  static constexpr std::string_view name = "FoldedBesideRaw";
  static constexpr auto list =
      std::tuple{field("kind", &FoldedBesideRaw::Kind), field("size", &FoldedBesideRaw::Size),
                 field("rest", &FoldedBesideRaw::Rest)};
};

// The order of the list matters. `names` and `NAMES` differ in case alone, so a key such as
// `nAMES` matches neither exactly and goes to the first of them, `names`. `Name` is listed with a
// capital, so the lower-case key `name` reaches it just by ignoring case.
template <>
struct platform::json::Fields<Spelled> {
  static constexpr std::string_view name = "Spelled";
  static constexpr auto list =
      std::tuple{field("id", &Spelled::ID),       field("kind", &Spelled::Kind),
                 field("kids", &Spelled::Kids),   field("size", &Spelled::Size),
                 field("asks", &Spelled::Asks),   field("Name", &Spelled::Name),
                 field("names", &Spelled::Names), field("NAMES", &Spelled::Shouted),
                 field("desk", &Spelled::Desk),   field("session_keys", &Spelled::SessionKeys)};
};

namespace {

TEST(JsonDecode, MatchesKeysExactlyThenIgnoringCase) {
  Outer o;
  // Matching ignores case in the nested record as well, and the unknown key is skipped together
  // with its whole array.
  ASSERT_TRUE(json::decodeText(
      R"({"TEXT":"upper","count":3,"FLAG":true,"Child":{"ID":9,"NAME":"n"},"unknown":[1,2]})", o));
  EXPECT_EQ(o.Text, "upper");
  EXPECT_EQ(o.Count, 3);
  EXPECT_TRUE(o.Flag);
  EXPECT_EQ(o.Child.ID, 9);
  EXPECT_EQ(o.Child.Name, "n");
  // KELVIN SIGN folds to k, LATIN SMALL LONG S to s.
  Inner i;
  // The `e` is written as `\x65` because it is a hex digit, and the compiler would otherwise read
  // it as part of the escape before it. The folded key spells `key`, which Inner does not have, so
  // it is passed over without an error.
  ASSERT_TRUE(json::decodeText("{\"\xe2\x84\xaa\x65y\":1,\"nAme\":\"x\"}", i));
  EXPECT_EQ(i.Name, "x");
  // The same record is used again, so the `x` of the decode before must survive a text in which no
  // key matches.
  ASSERT_TRUE(json::decodeText("{\"na\xc5\xbfme\":\"long s\"}", i));
  EXPECT_EQ(i.Name, "x");  // "na\u017fme" folds to "nasme": no field
}

TEST(JsonDecode, KeysWithKelvinSignOrLongSMatchFieldsWithKOrS) {
  // These fix the route that each record takes. If both went the same way, the comparison in the
  // loop below would compare a decoder with itself.
  static_assert(json::detail::Direct<Folded>::value);
  static_assert(!json::detail::Direct<FoldedBesideRaw>::value);
  const std::string kelvin = "\xe2\x84\xaa";  // U+212A
  const std::string longS = "\xc5\xbf";       // U+017F
  // A kind of "" or a size of 0 is the member's initial value and means that the key found no
  // field.
  const struct {
    std::string in;
    std::string kind;
    std::int64_t size;
  } cases[] = {
      {"{\"" + kelvin + "ind\":\"a\"}", "a", 0},
      {"{\"" + kelvin + "IND\":\"b\"}", "b", 0},
      {R"({"\u212Aind":"escaped"})", "escaped", 0},
      {"{\"" + longS + "ize\":7}", "", 7},
      {"{\"" + longS + "IZE\":8}", "", 8},
      {R"({"\u017fize":9})", "", 9},
      {"{\"" + kelvin + "ind\":\"k\",\"" + longS + "ize\":5}", "k", 5},
      // Matched like any other spelling: the later key wins.
      {"{\"kind\":\"exact\",\"" + kelvin + "ind\":\"later\"}", "later", 0},
      // Each folds onto its own letter only.
      {"{\"" + kelvin + "ize\":1,\"" + longS + "ind\":\"no\"}", "", 0},
      {"{\"" + kelvin + kelvin + "ind\":\"no\"}", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Folded direct;
    ASSERT_TRUE(json::decodeText(c.in, direct));
    EXPECT_EQ(direct.Kind, c.kind);
    EXPECT_EQ(direct.Size, c.size);

    FoldedBesideRaw generic;
    ASSERT_TRUE(json::decodeText(c.in, generic));
    EXPECT_EQ(generic.Kind, c.kind);
    EXPECT_EQ(generic.Size, c.size);

    // The third route parses the whole text into a document first, and the fourth below reads the
    // record as an array element. All of them must choose the same field for a key.
    auto parsed = json::parse(c.in);
    ASSERT_TRUE(parsed);
    Folded viaDocument;
    ASSERT_TRUE(json::decode(*parsed, viaDocument));
    EXPECT_EQ(viaDocument.Kind, c.kind);
    EXPECT_EQ(viaDocument.Size, c.size);

    std::vector<Folded> elements;
    std::optional<platform::Error> elementError;
    ASSERT_TRUE(json::decodeEach<Folded>(
        "[" + c.in + "]", [&](Folded&& f) { elements.push_back(std::move(f)); }, elementError));
    ASSERT_FALSE(elementError);
    ASSERT_EQ(elements.size(), 1u);
    EXPECT_EQ(elements[0].Kind, c.kind);
    EXPECT_EQ(elements[0].Size, c.size);
  }
}

TEST(JsonDecode, FoldsOnlyLettersAndTheTwoCharactersThatFoldOntoThem) {
  // The two sides can be equal with different lengths: KELVIN SIGN takes three bytes and `k` one,
  // so `kind` written with it has six bytes against four. A comparison that first checked for
  // equal sizes would miss these rows.
  const struct {
    std::string key;
    std::string name;
    bool equal;
  } cases[] = {
      {"KIND", "kind", true},
      {"\xe2\x84\xaaind", "kind", true},
      {"\xe2\x84\xaaIND", "KIND", true},
      {"\xc5\xbfize", "size", true},
      {"\xc5\xbfIZE", "SIZE", true},
      {"\xe2\x84\xaaind", "\xe2\x84\xaaind", true},
      {"\xe2\x84\xaaize", "size", false},
      {"\xc5\xbfind", "kind", false},
      {"\xc3\x9fize", "size", false},  // U+00DF, sharp s, folds to no single s
      {"[ind", "{ind", false},         // 0x5B and 0x7B differ by the case bit, but are no letters
      {"kin", "kind", false},
      {"kind\xe2\x84\xaa", "kind", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " ~ " + c.name);
    EXPECT_EQ(json::equalFold(c.key, c.name), c.equal);
  }
}

// Records find fields through a hash table and a word-wise comparison; the field chosen must be
// the one the plain rule picks (fieldIndexSlow: exact key, else the first ignoring case), for
// every spelling of every name and for near misses, whether the key comes plain or escaped.
TEST(JsonDecode, FieldLookupPicksWhatThePlainRulePicksForEverySpelling) {
  const auto& names = json::detail::kFieldNames<Spelled>;
  const std::string kelvin = "\xe2\x84\xaa";
  const std::string longS = "\xc5\xbf";
  // Keys chosen by hand that lie close to a name without being one: a letter short, a letter long,
  // a bad byte at the end, or the underscore left out. `ids` shares its start with `id`, and the
  // empty key has no first letter to look at.
  std::vector<std::string> keys = {"",           "x",    "ids",   "i",          "kinds",
                                   "kin",        "[ind", "{ind",  "ki\xff",     "\xff",
                                   "ID\xc3\xa9", "nam",  "namez", "sessionkeys"};
  for (const std::string_view name : names) {
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    keys.emplace_back(name);
    keys.push_back(upper);
    for (std::size_t i = 0; i < name.size(); ++i) {
      std::string flipped(name);
      // For a letter this changes the case, `k` (0x6b) to `K` (0x4b). For the underscore in
      // `session_keys` it gives 0x7f instead, which must match nothing. Neither result needs
      // escaping inside a JSON string, so the key can be pasted into the text as it is.
      flipped[i] = static_cast<char>(flipped[i] ^ 0x20);  // a case change, or a near miss
      keys.push_back(flipped);
      std::string other(name);
      other[i] = 'q';
      keys.push_back(other);
      const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
      if (lower == 'k' || lower == 's') {
        std::string folded(name);
        // One byte is replaced by two or three, so the key grows in bytes and still has to select
        // the same field. With an `x` added it must select none.
        folded.replace(i, 1, lower == 'k' ? kelvin : longS);
        keys.push_back(folded);
        keys.push_back(folded + "x");
      }
    }
    std::string allFolded;
    for (const char c : upper) {
      allFolded += c == 'K' ? kelvin : c == 'S' ? longS : std::string(1, c);
    }
    keys.push_back(allFolded);
  }
  // Each key sets the field it selects to "v"; the others stay empty.
  const auto setField = [](const Spelled& r) -> std::string {
    const std::pair<std::string_view, const std::string*> fields[] = {
        {"id", &r.ID},       {"kind", &r.Kind},
        {"kids", &r.Kids},   {"size", &r.Size},
        {"asks", &r.Asks},   {"Name", &r.Name},
        {"names", &r.Names}, {"NAMES", &r.Shouted},
        {"desk", &r.Desk},   {"session_keys", &r.SessionKeys}};
    std::string set;
    for (const auto& [fieldName, value] : fields) {
      if (!value->empty()) set += std::string(fieldName) + ";";
    }
    return set;
  };
  for (const std::string& key : keys) {
    SCOPED_TRACE(testing::PrintToString(key));
    // An index equal to the number of names means that no field matches, and then the wanted
    // result is an empty string.
    const std::size_t i = json::detail::fieldIndexSlow(key, names);
    const std::string want = i == names.size() ? "" : std::string(names[i]) + ";";
    std::string escaped;
    for (const char c : key) {
      // This escapes byte by byte, which is right for ASCII alone: the byte c3 would become
      // U+00C3, a different character. Keys with higher bytes therefore skip the escaped text
      // below.
      escaped += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    }
    // The first text has a nested `id` behind the key. It belongs to an unknown member, so it must
    // be skipped and must not land in the record's own `id`.
    for (const std::string& text :
         {"{\"" + key + "\":\"v\",\"zz\":{\"id\":\"no\"}}", "{\"" + escaped + "\":\"v\"}"}) {
      const bool ascii = std::ranges::all_of(key, [](char c) { return (c & 0x80) == 0; });
      if (text.find("\\u") != std::string::npos && !ascii) continue;
      Spelled direct;
      ASSERT_TRUE(json::decodeText(text, direct));
      EXPECT_EQ(setField(direct), want) << text;
      std::vector<Spelled> elements;
      std::optional<platform::Error> elementError;
      ASSERT_TRUE(json::decodeEach<Spelled>(
          "[" + text + "]", [&](Spelled&& r) { elements.push_back(std::move(r)); }, elementError));
      ASSERT_EQ(elements.size(), 1U);
      EXPECT_EQ(setField(elements[0]), want) << text;
    }
  }
}

TEST(JsonDecode, TakesTheLastOfRepeatedKeysAndNullLeavesValues) {
  Outer o;
  // Position decides, not the quality of the match: the last `text` wins here, and in the next
  // call `Text` overrides the exact key before it. A null leaves what is already there, so count
  // keeps the 1 set earlier in the same text.
  ASSERT_TRUE(json::decodeText(R"({"text":"a","TEXT":"b","text":"c","count":1,"count":null})", o));
  EXPECT_EQ(o.Text, "c");
  EXPECT_EQ(o.Count, 1);
  ASSERT_TRUE(json::decodeText(R"({"text":"a","Text":"b"})", o));
  EXPECT_EQ(o.Text, "b");
  ASSERT_TRUE(json::decodeText(R"({"text":"kept","text":null})", o));
  EXPECT_EQ(o.Text, "kept");
  // A null in place of the whole record changes nothing either.
  ASSERT_TRUE(json::decodeText("null", o));
  EXPECT_EQ(o.Text, "kept");
}

TEST(JsonDecode, FailsOnWrongTypesWithTheFieldNamed) {
  // A number is quoted as it was spelled, and an integer field takes no fraction or exponent, so
  // 1e3 is refused although its value is whole. 9223372036854775808 is 2^63, one more than an
  // int64 can hold. The field is named by the record that holds it directly, so a fault inside
  // `items` says Inner.id and not Outer.items.
  const struct {
    std::string in;
    std::string error;
  } cases[] = {
      {R"({"text":1})", "json: cannot unmarshal number 1 into field Outer.text of type string"},
      {R"({"count":"12"})", "json: cannot unmarshal string into field Outer.count of type int64"},
      {R"({"count":1.5})",
       "json: cannot unmarshal number 1.5 into field Outer.count of type int64"},
      {R"({"count":1e3})",
       "json: cannot unmarshal number 1e3 into field Outer.count of type int64"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Outer.count of type int64"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into field Outer.flag of type bool"},
      {R"({"child":[]})", "json: cannot unmarshal array into field Outer.child of type Inner"},
      {R"({"items":[{"id":"x"}]})",
       "json: cannot unmarshal string into field Inner.id of type int64"},
      {R"({"items":{}})", "json: cannot unmarshal object into field Outer.items of type list"},
      {R"({"extra":[]})", "json: cannot unmarshal array into field Outer.extra of type map"},
      {"[]", "json: cannot unmarshal array into value of type Outer"},
      {R"("text")", "json: cannot unmarshal string into value of type Outer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Outer o;
    const auto st = json::decodeText(c.in, o);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
  }
}

TEST(JsonDecode, ReadsSignedSixtyFourBitIntegersExactly) {
  Inner i;
  // This is 2^53 + 1. On its way through a double it would turn into 9007199254740992.
  ASSERT_TRUE(json::decodeText(R"({"id":9007199254740993})", i));
  EXPECT_EQ(i.ID, 9007199254740993);
  // The smallest int64 has a magnitude of 2^63, which does not fit as a positive value, so reading
  // the digits first and negating afterwards would overflow.
  ASSERT_TRUE(json::decodeText(R"({"id":-9223372036854775808})", i));
  EXPECT_EQ(i.ID, INT64_MIN);
}

TEST(JsonDecode, MapsMergeAndNullResetsThem) {
  Outer o;
  // The second `extra` adds to the map that the first one made, so `a` stays and the size is 2.
  // Inside one object the later `a` still replaces the earlier one.
  ASSERT_TRUE(json::decodeText(R"({"extra":{"a":1,"a":2},"extra":{"b":"x"}})", o));
  ASSERT_TRUE(o.Extra);
  EXPECT_EQ(o.Extra->size(), 2U);
  EXPECT_EQ(o.Extra->at("a").asDouble(), 2.0);
  // A map is emptied by null, whereas strings and numbers keep their value.
  ASSERT_TRUE(json::decodeText(R"({"extra":null})", o));
  EXPECT_FALSE(o.Extra);
}

TEST(JsonDecode, RawMembersTellAbsentFromNull) {
  Outer absent;
  ASSERT_TRUE(json::decodeText("{}", absent));
  EXPECT_FALSE(absent.Anything);
  // An explicit null fills the member with a null value, while a missing key leaves it empty. Code
  // that must tell the two apart has to test for presence first and for null second.
  Outer null;
  ASSERT_TRUE(json::decodeText(R"({"anything":null})", null));
  ASSERT_TRUE(null.Anything);
  EXPECT_TRUE(null.Anything->isNull());
}

// Without these two, a change to Plain or Outer could quietly move it to the other route, and the
// tests that compare the routes would prove nothing.
static_assert(json::detail::Direct<Plain>::value);
static_assert(!json::detail::Direct<Outer>::value);

// Puts all members into one string, so two records can be compared at once and a difference can be
// read in the failure message.
std::string describe(const Plain& p) {
  std::string out =
      fmt::format("{}|{}|{}|{}|{}:{}|", p.Text, p.Count, p.Flag, p.Ratio, p.Child.ID, p.Child.Name);
  for (const Inner& i : p.Items) out += fmt::format("{}:{},", i.ID, i.Name);
  out += "|";
  for (const std::string& t : p.Tags) out += t + ",";
  return out;
}

// Decoding straight from the text must give what decoding the parsed document gives, field
// values and error texts alike, starting from the same record.
TEST(JsonDecode, DecodingWithoutADocumentMatchesDecodingOne) {
  // The wanted outcome is not written down here: whatever the route through the document gives is
  // the measure. The rows therefore mix sound input with wrong types, odd key spellings, surrogate
  // escapes, a number too large for a double and broken text.
  const std::string cases[] = {
      R"({"text":"a","count":-3,"flag":true,"ratio":2.5,"child":{"id":4,"name":"c"}})",
      R"({"items":[{"id":1,"name":"x"},{"ID":2},{}],"tags":["p","q"],"unknown":{"a":[1,{}]}})",
      R"({"TEXT":"b","text":"a","Text":"c"})",
      R"({"text":null,"count":null,"items":null,"tags":null,"child":null})",
      R"({"items":[],"tags":[null,"z"]})",
      R"({"ratio":1e400,"count":-9223372036854775808})",
      R"({"ratio":7,"count":1.0})",
      R"({"count":"1"})",
      R"({"flag":0})",
      R"({"child":{"id":{"deep":[1,2]}}})",
      R"({"items":[{"id":1},"two",{"id":"three"}]})",
      R"({"items":{}})",
      R"({"tags":[1]})",
      R"({"child":[1,{"a":2}],"text":1})",
      R"({"text":"kept","count":1e2})",
      "{\"\xe2\x84\xaa\x65y\":1,\"te\xc5\xbft\":\"long s\",\"tex\\u0074\":\"t\",\"T\xff\":1}",
      R"([])",
      R"("text")",
      R"(12.50)",
      R"(null)",
      R"({"text":"\ud800 \udc00\ud83d\ude00"})",
      R"({"text":"a"} trailing)",
      R"({"text":"a")",
      R"({"text":"a",})",
  };
  for (const auto& in : cases) {
    SCOPED_TRACE(in);
    Plain viaDocument;
    // Values set beforehand show what null, an empty list or a missing key does to them. With
    // fresh records, leaving a member alone and clearing it would look the same.
    viaDocument.Text = "before";
    viaDocument.Items = {{9, "old"}};
    viaDocument.Tags = {"old"};
    Plain direct = viaDocument;
    auto parsed = json::parse(in);
    // Two steps can fail on this route, and either error must equal the one that decodeText gives
    // from its single call. After a failure the messages alone are compared, not the half-filled
    // records.
    const platform::Status expected = parsed ? json::decode(*parsed, viaDocument)
                                             : platform::Status(std::unexpected(parsed.error()));
    const auto got = json::decodeText(in, direct);
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(expected));
    if (!expected) {
      EXPECT_EQ(got.error().message, expected.error().message);
    } else {
      EXPECT_EQ(describe(direct), describe(viaDocument));
    }
  }
}

TEST(JsonDecode, FirstValueDecodingWithoutADocumentIgnoresWhatFollows) {
  Plain p;
  ASSERT_TRUE(json::decodeFirst(R"({"text":"first"} {"text":"second"} garbage)", p));
  EXPECT_EQ(p.Text, "first");
  const auto empty = json::decodeFirst("", p);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "unexpected end of JSON input");
  // The second comma is byte 12 of the text: `{"text":` takes bytes 0 to 7, `"x"` 8 to 10 and the
  // first comma 11. The fault lies inside the first value, so decodeFirst has to report it.
  const auto broken = json::decodeFirst(R"({"text":"x",,})", p);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "invalid character ',' at offset 12: syntax error");
  EXPECT_EQ(p.Text, "first");  // checked before anything is decoded
}

TEST(JsonElements, DecodesEachElementUntilTheFirstThatFails) {
  // The error argument works in both directions. When it is already set, no element is handed
  // over, but the text is still checked, as the last row shows by returning a text error beside
  // the earlier one. A null element counts as a record with its initial values, hence the 0 among
  // the ids taken. Where the text is cut, nothing is handed over, not even the sound first
  // element.
  const struct {
    std::string in;
    bool failedBefore;
    std::vector<std::int64_t> taken;
    std::string error;         // the page's own
    std::string elementError;  // set by an element
  } cases[] = {
      {R"([{"id":1},{"ID":2,"x":[{}]},null,{}])", false, {1, 2, 0, 0}, "", ""},
      {R"([{"id":1},{"id":"x"},{"id":3}])",
       false,
       {1},
       "",
       "json: cannot unmarshal string into field Inner.id of type int64"},
      {R"([{"id":1},[{"id":2}],{"id":3}])",
       false,
       {1},
       "",
       "json: cannot unmarshal array into value of type Inner"},
      {R"([{"id":1},{"id":2}])", true, {}, "", "earlier"},
      {R"([{"id":1},{"id":"x"})", false, {}, "unexpected end of JSON input", ""},
      {R"({"id":1})", false, {}, "json: cannot unmarshal object into value of type list", ""},
      {R"(7.50)", false, {}, "json: cannot unmarshal number 7.50 into value of type list", ""},
      {R"("[]")", false, {}, "json: cannot unmarshal string into value of type list", ""},
      {R"([] [])", true, {}, "invalid character '[' after top-level value", "earlier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<std::int64_t> taken;
    std::optional<platform::Error> elementError;
    if (c.failedBefore) elementError = platform::Error{"earlier"};
    const auto st =
        json::decodeEach<Inner>(c.in, [&](Inner&& i) { taken.push_back(i.ID); }, elementError);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, c.error);
    }
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(elementError ? elementError->message : "", c.elementError);
  }
}

// An escape of half a UTF-16 pair (a JavaScript string cut inside an emoji) is valid JSON and
// reads as U+FFFD; a whole pair stays one character.
TEST(JsonReader, UnpairedSurrogateEscapesReadAsReplacementCharacters) {
  const std::string fffd = "\xef\xbf\xbd";
  const struct {
    std::string escaped;  // inside the quotes
    std::string text;
  } cases[] = {
      {R"(\ud800)", fffd},
      {R"(\uDBFF)", fffd},
      {R"(\udc00)", fffd},
      {R"(cut \ud83d)", "cut " + fffd},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {R"(\ud83d\ud83d\ude00)", fffd + "\xf0\x9f\x98\x80"},
      {R"(\ude00\ud83d)", fffd + fffd},
      {R"(\ud800\u0041)", fffd + "A"},
      {R"(\ud800\\ud800)", fffd + "\\ud800"},
      {R"(\\ud800)", "\\ud800"},
      {R"(\ud800\n)", fffd + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    const std::string text = "\"" + c.escaped + "\"";
    const auto v = json::parse(text);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->asString(), c.text);

    // Keys go through the same rule as values, here by way of parseFirst.
    const std::string object = "{\"" + c.escaped + "\":\"" + c.escaped + "\"}";
    const auto keyed = json::parseFirst(object);
    ASSERT_TRUE(keyed) << keyed.error().message;
    EXPECT_EQ(keyed->asObject().front().key, c.text);

    Plain p;
    ASSERT_TRUE(json::decodeText(R"({"text":)" + text + "}", p));
    EXPECT_EQ(p.Text, c.text);

    std::vector<std::string> elements;
    ASSERT_TRUE(json::forEachElement("[" + text + "]", [&](Value&& e) -> platform::Status {
      elements.push_back(e.asString());
      return {};
    }));
    EXPECT_EQ(elements, std::vector<std::string>{c.text});

    std::string body = "[{\"name\":" + text + "}]";
    const std::size_t length = body.size();
    json::replaceLoneSurrogates(body);
    EXPECT_EQ(body.size(), length);
    std::optional<platform::Error> elementError;
    std::vector<std::string> names;
    ASSERT_TRUE(
        json::decodeEach<Inner>(body, [&](Inner&& i) { names.push_back(i.Name); }, elementError));
    EXPECT_EQ(names, std::vector<std::string>{c.text});
  }
  // Errors keep their offsets.
  const auto broken = json::parse(R"(["\ud800",])");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "invalid character ']' at offset 10: syntax error");
}

TEST(JsonElements, StreamsArrayElementsAndChecksTheWholeText) {
  std::vector<std::string> seen;
  const auto collect = [&](Value&& v) -> platform::Status {
    // Encoding the element again shows its value and not its spelling, so 4.0 is collected as `4`.
    seen.push_back(json::encode(v));
    return {};
  };
  ASSERT_TRUE(json::forEachElement(R"([{"id":1},[2],"three",4.0,null])", collect));
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"id":1})", "[2]", R"("three")", "4", "null"}));

  // Whatever these inputs add to `seen` plays no part, because it was compared before this point.
  const struct {
    std::string in;
    std::string error;
  } failures[] = {
      {R"({"id":1})", "json: cannot unmarshal object into value of type list"},
      {"[1,2", "unexpected end of JSON input"},
      {"[1] 2", "invalid character '2' after top-level value"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.in);
    const auto st = json::forEachElement(c.in, collect);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
  }
}

TEST(JsonElements, ReportsTheCallbacksFirstErrorAfterCheckingTheText) {
  int calls = 0;
  const auto failSecond = [&](Value&&) -> platform::Status {
    // The third element must not reach the callback once the second has failed, so the count stays
    // at 2.
    return ++calls == 2 ? platform::Status(platform::fail("second")) : platform::Status{};
  };
  const auto st = json::forEachElement("[1,2,3]", failSecond);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "second");
  EXPECT_EQ(calls, 2);
  // The lambda holds the counter by reference, so it has to start from zero again for the second
  // text to fail at the same place. There the fault of the text takes precedence over the
  // callback's own error.
  calls = 0;
  const auto broken = json::forEachElement("[1,2,3", failSecond);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "unexpected end of JSON input");
}

}  // namespace

namespace {

// Past what decoding may build before a text is known to be sound, the text is checked first and
// decoded again: the outcome is the one a small text gives, and a broken text still hands
// nothing over.
TEST(JsonElements, PagesPastTheFirstPassBudgetDecodeTheSameAndBrokenOnesGiveNothing) {
  // That makes 12,000,000 bytes of records against the 8,388,608 of 8 MiB.
  constexpr std::int64_t kCount = 300000;  // 300,000 records of 40 bytes: past 8 MiB
  std::string page = "[";
  for (std::int64_t i = 0; i < kCount; ++i) page += fmt::format("{}{{\"id\":{}}}", i ? "," : "", i);
  page += "]";
  // The variants are cut from the same page. Taking off one character removes the closing bracket,
  // which leaves the text broken or makes room for one more element. Taking off two also reopens
  // the last record, so that a name can be added to it.
  const struct {
    std::string name;
    std::string in;
    std::int64_t taken;
    std::string error;
    std::string elementError;
    std::string lastName = "";
  } cases[] = {
      {"sound", page, kCount, "", ""},
      {"cut", page.substr(0, page.size() - 1), 0, "unexpected end of JSON input", ""},
      {"bad last element", page.substr(0, page.size() - 1) + R"(,{"id":"x"}])", kCount, "",
       "json: cannot unmarshal string into field Inner.id of type int64"},
      {"lone surrogate in the last element",
       page.substr(0, page.size() - 2) + R"(,"name":"\ud800"}])", kCount, "", "", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t taken = 0;
    bool inOrder = true;
    std::string lastName;
    std::optional<platform::Error> elementError;
    const auto st = json::decodeEach<Inner>(
        c.in,
        [&](Inner&& i) {
          // An id must equal the number of elements seen so far. Handing over an element twice,
          // once in the first pass and once after the check, would break this as surely as a wrong
          // order.
          inOrder = inOrder && i.ID == taken;
          ++taken;
          lastName = i.Name;
        },
        elementError);
    EXPECT_EQ(st ? "" : st.error().message, c.error);
    EXPECT_EQ(taken, c.taken);
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(elementError ? elementError->message : "", c.elementError);
    EXPECT_EQ(lastName, c.lastName);
  }
}

// A record too big to build before its text is checked is decoded after, with the same result;
// a broken one leaves the target as it was.
TEST(JsonDecode, RecordsPastTheFirstPassBudgetDecodeTheSameAndBrokenOnesChangeNothing) {
  std::string text = R"({"text":"big","items":[)";
  for (int i = 0; i < 300000; ++i) text += fmt::format("{}{{\"id\":{}}}", i ? "," : "", i);
  text += "]}";
  Plain p;
  ASSERT_TRUE(json::decodeText(text, p));
  EXPECT_EQ(p.Text, "big");
  ASSERT_EQ(p.Items.size(), 300000U);
  EXPECT_EQ(p.Items.back().ID, 299999);

  Plain untouched;
  untouched.Text = "before";
  // Without the final brace the fault appears at the very end, after all the items have gone by,
  // and still neither the preset text nor the list may change.
  const auto broken = json::decodeText(text.substr(0, text.size() - 1), untouched);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "unexpected end of JSON input");
  EXPECT_EQ(untouched.Text, "before");
  EXPECT_TRUE(untouched.Items.empty());
}

// Generic members decode through the same rules from a text and from its parsed value.
TEST(JsonDecode, GenericMembersDecodeAlikeFromTextAndFromAParsedValue) {
  // Covers a repeated key inside a map, a null for both generic members, keys in another case, and
  // a fault before as well as after a generic member.
  const std::string cases[] = {
      R"({"extra":{"b":[1,{"c":null}],"a":"x","a":2},"anything":[true,1.50],"count":3})",
      R"({"EXTRA":{},"Anything":null,"items":[{"id":1}]})",
      R"({"extra":null,"anything":{"k":"v"}})",
      R"({"extra":"no"})",
      R"({"anything":{"x":1},"count":"1"})",
  };
  for (const auto& in : cases) {
    SCOPED_TRACE(in);
    Outer fromText;
    Outer fromValue;
    const auto parsed = json::parse(in);
    ASSERT_TRUE(parsed);
    const auto a = json::decodeText(in, fromText);
    const auto b = json::decode(*parsed, fromValue);
    ASSERT_EQ(static_cast<bool>(a), static_cast<bool>(b));
    if (!a) {
      EXPECT_EQ(a.error().message, b.error().message);
      // After a failure the contents of the two records are not compared, just the messages.
      continue;
    }
    EXPECT_EQ(fromText.Count, fromValue.Count);
    ASSERT_EQ(fromText.Extra.has_value(), fromValue.Extra.has_value());
    if (fromText.Extra) {
      // Equal sizes make the loop below enough: its keys are unique, and `at` throws for one that
      // the other map lacks, so a stray extra key on either side cannot go unnoticed.
      ASSERT_EQ(fromText.Extra->size(), fromValue.Extra->size());
      for (const auto& [k, v] : *fromText.Extra)
        EXPECT_EQ(json::encode(v), json::encode(fromValue.Extra->at(k)));
    }
    ASSERT_EQ(fromText.Anything.has_value(), fromValue.Anything.has_value());
    if (fromText.Anything) {
      EXPECT_EQ(json::encode(*fromText.Anything), json::encode(*fromValue.Anything));
    }
  }
}

}  // namespace
