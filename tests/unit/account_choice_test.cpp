/*
 * Checks the helpers behind the OAuth callback: decoding the identity JSON, choosing an account
 * from it, making random hex strings and building the confirmation page. The account tests go
 * through the real JSON decoder before the choice, so they cover member names and missing values
 * as well as the selection rule. The tests are table-driven or compare exact strings, and need
 * neither a network nor an App.
 */
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "auth/oauth.hpp"

namespace {

// An entry matches when its product contains bc3 or its href names the API host, both without
// regard to letter case, and the earliest match wins: in the API host case the second entry gives
// 2 although the third has product bc3. A match with ID 0 falls back to the first entry, so bcx 7
// beside bc3 0 gives 7. The fallback looks at the first entry alone: when that has no ID, the
// result is null even if a later one has ID 9.
TEST(AccountChoice, TakesTheBasecampAccountOrElseTheFirstWithAnID) {
  const struct {
    const char* name;
    std::string identity;
    std::optional<std::int64_t> chosen;  // nullopt: no account found
  } cases[] = {
      {"Basecamp 2 first, bc3 second",
       R"({"accounts":[{"product":"bcx","id":2208841,"name":"Old Mill Studio",)"
       R"("href":"https://basecamp.com/2208841/api/v1"},{"product":"bc3","id":310487265,)"
       R"("name":"Kestrel Works","href":"https://3.basecampapi.com/310487265"}]})",
       310487265},
      {"product in upper case",
       R"({"accounts":[{"product":"campfire","id":1,"href":"https://x.campfirenow.com"},)"
       R"({"product":"BC3","id":2}]})",
       2},
      {"product containing bc3",
       R"({"accounts":[{"product":"x","id":1},{"product":"abc3d","id":2}]})", 2},
      {"href on the API host, other product",
       R"({"accounts":[{"product":"bcx","id":1,"href":"https://basecamp.com/1"},)"
       R"({"product":"bcx","id":2,"href":"https://3.BaseCampAPI.com/2"},{"product":"bc3","id":3}]})",
       2},
      {"href lowered by Unicode rules (capital I with dot above)",
       R"({"accounts":[{"product":"x","id":1},{"product":"y","id":2,"href":"https://3.basecampap\u0130.com"}]})",
       2},
      {"no match takes the first",
       R"({"accounts":[{"product":"campfire","id":5,"href":"https://a.campfirenow.com"},)"
       R"({"product":"highrise","id":6}]})",
       5},
      {"the match has ID 0, the first has one",
       R"({"accounts":[{"product":"bcx","id":7},{"product":"bc3","id":0}]})", 7},
      {"the bc3 match is the first and has ID 0",
       R"({"accounts":[{"product":"bc3","id":0},{"product":"bcx","id":8}]})", std::nullopt},
      {"no match and the first has ID 0",
       R"({"accounts":[{"product":"bcx"},{"product":"x","id":9}]})", std::nullopt},
      {"empty list", R"({"accounts":[]})", std::nullopt},
      {"no accounts member", R"({"identity":{"id":1}})", std::nullopt},
      {"accounts null", R"({"accounts":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auth::Identity identity;
    ASSERT_TRUE(platform::json::decodeText(c.identity, identity));
    const auth::Account* account = auth::chooseAccount(identity.Accounts);
    // Finding no account is reported as a null pointer, not as an account with ID 0, so this case
    // must end before the dereference below.
    if (!c.chosen) {
      EXPECT_EQ(account, nullptr);
      continue;
    }
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(account->ID, *c.chosen);
  }
}

// A value of the wrong type is refused, not converted: the ID "310487265" in quotes fails although
// its digits would parse. The message names the innermost type and the JSON member, such as
// Account.id, while a wrong top-level value has no member to name and is reported against Identity
// itself.
TEST(AccountChoice, IdentityMembersOfTheWrongTypeFailTheDecode) {
  const struct {
    std::string identity;
    std::string error;
  } cases[] = {
      {R"({"accounts":{}})",
       "json: cannot unmarshal object into field Identity.accounts of type list"},
      {R"({"accounts":[{"id":"310487265"}]})",
       "json: cannot unmarshal string into field Account.id of type int64"},
      {R"({"accounts":[{"id":1,"name":false}]})",
       "json: cannot unmarshal bool into field Account.name of type string"},
      {R"([])", "json: cannot unmarshal array into value of type Identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity);
    auth::Identity identity;
    const auto st = platform::json::decodeText(c.identity, identity);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
  }
}

TEST(RandomHex, GivesTwoLowerCaseHexDigitsPerFreshByte) {
  // Zero bytes must succeed with an empty string, which is different from the failure value; 1000
  // bytes give 2000 digits.
  for (const std::size_t n : {0, 1, 24, 1000}) {
    SCOPED_TRACE(n);
    const auto hex = auth::randomHex(n);
    ASSERT_TRUE(hex);
    EXPECT_EQ(hex->size(), 2 * n);
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos) << *hex;
  }
  std::set<std::string> seen;
  // A failed call adds "", so two or more failures collapse into one entry and the count below
  // falls short of 100. With 24 random bytes per string, a repeat by chance is practically
  // impossible.
  for (int i = 0; i < 100; ++i) seen.insert(auth::randomHex(24).value_or(""));
  EXPECT_EQ(seen.size(), 100u);
  // 1000 random bytes use every digit, high and low halves alike.
  const std::string many = auth::randomHex(1000).value_or("");
  // Among 2000 random digits, the chance that one of the 16 is missing is below 1 in 10^54, so
  // this does not fail by bad luck.
  EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), 16u);
}

// The name is treated as plain text, so an input that already looks escaped is escaped again:
// &amp; becomes &amp;amp;. Quotes become the numeric forms &#39; and &#34;, while UTF-8 bytes and
// a newline pass through unchanged. The IDs cover a negative number and the largest 64-bit value.
TEST(ConfirmationPage, EscapesTheNameAndNothingElse) {
  const struct {
    std::string name;
    std::int64_t id;
    std::string page;
  } cases[] = {
      {"Kestrel Works", 310487265,
       "<h1>Basecamp connected</h1><p>Account: Kestrel Works (310487265)</p>"
       "<p>You can close this tab.</p>"},
      {"Tom & Jerry's <\"Studio\">", -42,
       "<h1>Basecamp connected</h1><p>Account: Tom &amp; Jerry&#39;s &lt;&#34;Studio&#34;&gt; "
       "(-42)</p><p>You can close this tab.</p>"},
      {"&amp; Z\xC3\xBCrich\n", 9223372036854775807,
       "<h1>Basecamp connected</h1><p>Account: &amp;amp; Z\xC3\xBCrich\n (9223372036854775807)"
       "</p><p>You can close this tab.</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(auth::confirmationPage(c.name, c.id), c.page);
  }
}

TEST(ConfirmationPage, AnUnsavedTokenAddsOneParagraphAndASavedOneNothing) {
  const std::string saved = auth::confirmationPage("A & B", 7, auth::TokenSaved::yes);
  // Leaving out the third argument must mean the token was saved, so callers with two arguments
  // never show the warning.
  EXPECT_EQ(saved, auth::confirmationPage("A & B", 7));
  EXPECT_EQ(
      saved,
      "<h1>Basecamp connected</h1><p>Account: A &amp; B (7)</p><p>You can close this tab.</p>");
  // The warning goes between the account and the closing paragraph; the rest of the page stays the
  // same.
  EXPECT_EQ(auth::confirmationPage("A & B", 7, auth::TokenSaved::no),
            "<h1>Basecamp connected</h1><p>Account: A &amp; B (7)</p><p>The token could not be "
            "saved, so this connection lasts only until the service restarts; its log says "
            "why.</p><p>You can close this tab.</p>");
}

}  // namespace
