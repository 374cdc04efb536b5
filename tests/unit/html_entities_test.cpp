/*
 * Checks that HTML character references decode to the right text, that escapeHTML replaces its
 * five characters, and that decoding undoes the escaping. Tables of input and wanted output cover
 * named and numeric references, with the malformed ones that must stay as written. A last test
 * runs through kNamedEntities itself, so an entry that the decoder cannot find shows up by name.
 */
#include "platform/html_entities.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace platform {
namespace {

struct Case {
  std::string_view in;
  std::string_view want;
};

// Takes a pointer range, so tables of different lengths can share it. A mismatch does not stop the
// loop, and the trace names the input.
void expectDecodes(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->in);
    EXPECT_EQ(decodeEntities(c->in), c->want);
  }
}

// Expected values agree with Python's html.unescape.
TEST(DecodeEntities, DecodesNamedReferences) {
  // The longest name wins: `&notin;` is matched whole, while `&notit;` matches just the legacy
  // name `not` and leaves `it;` behind. What matches no name stays as written, ampersand included.
  const Case cases[] = {
      {"&amp;", "&"},
      {"&AMP;", "&"},
      {"&Amp;", "&Amp;"},  // names are case-sensitive
      {"&lt;p&gt;", "<p>"},
      {"&lt&gt", "<>"},
      {"&nbsp", "\u00a0"},
      {"&nbsp;x", "\u00a0x"},
      {"&amplifier", "&lifier"},  // a legacy name is taken as a prefix of a longer word
      {"&ampx", "&x"},
      {"&copy2", "©2"},
      {"&Eacute", "É"},
      {"&eacutex", "éx"},
      {"&notit;", "¬it;"},
      {"&notin;", "∉"},
      {"&NotEqualTilde;", "\u2242\u0338"},  // two code points
      {"&acE;", "\u223e\u0333"},
      {"&fjlig;", "fj"},
      {"&ac;", "∾"},
      {"&xyz;", "&xyz;"},
      {"&fjlig", "&fjlig"},  // not a legacy name: needs its semicolon
      {"&amp;lt;", "&lt;"},  // decoded once
      {"&CounterClockwiseContourIntegral;", "∳"},
      {"&mid;dot", "∣dot"},
      {"&;", "&;"},
      {"&", "&"},
      {"a & b", "a & b"},
      {"a&b", "a&b"},
      {"&&amp;&", "&&&"},
      {"&é", "&é"},
  };
  expectDecodes(std::begin(cases), std::end(cases));
}

TEST(DecodeEntities, DecodesNumericReferences) {
  // Codes 0x80 to 0x9F are read as Windows-1252 where it has a character, so 0x80 gives the euro
  // sign. Zero, surrogates and values past 1114111 (U+10FFFF) give U+FFFD. The very long numbers
  // check that an overflowing value does not wrap round into a valid one.
  const Case cases[] = {
      {"&#65;", "A"},
      {"&#65", "A"},
      {"&#65a", "Aa"},
      {"&#65;;", "A;"},
      {"&#x41;", "A"},
      {"&#X41", "A"},
      {"&#x1F600;", "😀"},
      {"&#38;amp;", "&amp;"},
      {"&#9;", "\t"},
      {"&#x2028;", "\u2028"},
      {"&#0;", "\uFFFD"},
      {"&#x0000;", "\uFFFD"},
      {"&#x80;", "€"},
      {"&#150;", "–"},
      {"&#x9F;", "Ÿ"},
      {"&#x81;", "\u0081"},  // the gaps in Windows-1252 stay as they are
      {"&#x8D;", "\u008D"},
      {"&#x8F;", "\u008F"},
      {"&#x90;", "\u0090"},
      {"&#x9D;", "\u009D"},
      {"&#xA0;", "\u00a0"},
      {"&#xD800;", "\uFFFD"},
      {"&#xDFFF;", "\uFFFD"},
      {"&#xD7FF;", "\uD7FF"},
      {"&#x10FFFF;", "\U0010FFFF"},
      {"&#1114111;", "\U0010FFFF"},
      {"&#1114112;", "\uFFFD"},
      {"&#99999999999999999999;", "\uFFFD"},
      {"&#xFFFFFFFFFFFFFFFFFFFFFFFF41;", "\uFFFD"},
      {"&#;", "&#;"},
      {"&#x;", "&#x;"},
      {"&#xg;", "&#xg;"},
      {"&#", "&#"},
      {"&#a", "&#a"},
  };
  expectDecodes(std::begin(cases), std::end(cases));
}

TEST(DecodeEntities, LeavesTextWithoutReferencesUntouched) {
  constexpr char kBytes[] = "plain \xff\xfe text\0<p>";
  // The length is passed because the text holds a zero byte; the subtracted one is the literal's
  // own terminator.
  const std::string_view bytes(kBytes, sizeof kBytes - 1);
  EXPECT_EQ(decodeEntities(bytes), bytes);
  EXPECT_EQ(decodeEntities("caf\xc3\xa9 &amp; \xff"), "caf\xc3\xa9 & \xff");
}

// The same five replacements as Go's html.EscapeString, and nothing else touched.
TEST(EscapeHTML, ReplacesTheFiveSpecialCharactersOnly) {
  const Case cases[] = {
      {"", ""},
      {"&'<>\"", "&amp;&#39;&lt;&gt;&#34;"},
      {"/a?x=\"1\"&y='2'", "/a?x=&#34;1&#34;&amp;y=&#39;2&#39;"},
      {"&amp;", "&amp;amp;"},
      {"caf\xc3\xa9 \xff\n`=", "caf\xc3\xa9 \xff\n`="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapeHTML(c.in), c.want);
    // One decoding must undo one escaping: `&amp;` becomes `&amp;amp;` and comes back as `&amp;`.
    EXPECT_EQ(decodeEntities(escapeHTML(c.in)), c.in);
  }
}

TEST(NamedEntities, EveryNameDecodesToItsText) {
  ASSERT_TRUE(
      std::is_sorted(kNamedEntities.begin(), kNamedEntities.end(),
                     [](const NamedEntity& a, const NamedEntity& b) { return a.Name < b.Name; }));
  for (const NamedEntity& entity : kNamedEntities) {
    SCOPED_TRACE(entity.Name);
    // Nothing is added after the name, so a name that needs its semicolon must carry it in the
    // table. The letter behind it checks that decoding stops where the name ends.
    EXPECT_EQ(decodeEntities("x&" + std::string(entity.Name) + "y"),
              "x" + std::string(entity.Text) + "y");
  }
  EXPECT_EQ(kLongestLegacyEntityName, 6U);
}

}  // namespace
}  // namespace platform
