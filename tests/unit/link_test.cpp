/*
 * Runs a table of Link headers through parseNext to pin down how the next page's address is found.
 * The header is cut at commas, a piece counts only if it holds rel="next" exactly as written, and
 * the address is what lies between that piece's first < and first >. The first piece that passes
 * wins.
 */
#include "upstream/link.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ParseNext, TakesTheFirstPieceWithRelNextAndAnOpeningBracketBeforeTheClosingOne) {
  const struct {
    const char* name;
    const char* link;
    // Empty when no piece qualifies. A comma in the URL leads there: x?ids=1,2 leaves one piece
    // without rel="next" and one without <. Blanks just inside the brackets are trimmed, but a
    // relative reference is not resolved.
    const char* next;
  } cases[] = {
      {"no header", "", ""},
      {"one next entry", R"(<https://api.example/1/p.json?page=2>; rel="next")",
       "https://api.example/1/p.json?page=2"},
      {"prev then next",
       R"(<https://a.example/p1>; rel="prev", <https://a.example/p3>; rel="next")",
       "https://a.example/p3"},
      {"blanks just inside the brackets", R"(<  https://a.example/x?page=2 >; rel="next")",
       "https://a.example/x?page=2"},
      {"tab and no-break space inside the brackets",
       "<\t\xc2\xa0https://a.example/x\xc2\xa0\t>; rel=\"next\"", "https://a.example/x"},
      {"relation without quotes", "<https://a.example/x>; rel=next", ""},
      {"relation with a capital N", R"(<https://a.example/x>; rel="Next")", ""},
      {"parameter name in capitals", R"(<https://a.example/x>; REL="next")", ""},
      {"blank around the equals sign", R"(<https://a.example/x>; rel = "next")", ""},
      {"two relations in one value", R"(<https://a.example/x>; rel="next prev")", ""},
      {"piece without < skipped for a later one",
       R"(https://a.example/x>; rel="next", <https://a.example/y>; rel="next")",
       "https://a.example/y"},
      {"> before the first <", R"(> <https://a.example/x>; rel="next")", ""},
      {"< without any >", R"(<https://a.example/x; rel="next")", ""},
      {"relation before the URL", R"(rel="next"; <https://a.example/x>)", "https://a.example/x"},
      {"first of two next entries",
       R"(<https://a.example/1>; rel="next", <https://a.example/2>; rel="next")",
       "https://a.example/1"},
      {"comma inside the URL cuts it", R"(<https://a.example/x?ids=1,2>; rel="next")", ""},
      {"text between first < and first >", R"(<<https://a.example/x>>; rel="next")",
       "<https://a.example/x"},
      {"empty brackets", R"(<>; rel="next")", ""},
      {"relative reference kept as it is", R"(</1/p.json?page=2>; rel="next")", "/1/p.json?page=2"},
      {"empty pieces around", R"(,, <https://a.example/x>; rel="next",)", "https://a.example/x"},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure, since all cases share one EXPECT_EQ line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upstream::parseNext(c.link), c.next);
  }
}

}  // namespace
