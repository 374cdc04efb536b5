#pragma once

// HTML character references: decoded in text content as the HTML5 standard's tokenizer does, and
// written to keep text inert in HTML.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// One named character reference: its name after "&" (with ";" when the list has it so) and the
// UTF-8 text it stands for.
struct NamedEntity {
  std::string_view Name;
  std::string_view Text;
};

// Every name of the WHATWG list, sorted bytewise by Name; generated.
extern const std::array<NamedEntity, 2231> kNamedEntities;
// Length of the longest name, and of the longest name without a semicolon.
extern const std::size_t kLongestEntityName;
extern const std::size_t kLongestLegacyEntityName;

// The text of the reference named exactly `name` ("amp;", "amp"), or nullptr.
[[nodiscard]] const std::string_view* findEntity(std::string_view name);

// s with every named, decimal and hexadecimal character reference decoded as in HTML5 text
// content: legacy names also without ";", numeric values 0x80..0x9F through Windows-1252, and 0,
// surrogates and values above U+10FFFF as U+FFFD. Anything that is no reference stays as it is.
[[nodiscard]] std::string decodeEntities(std::string_view s);

// s safe inside HTML text and quoted attributes: & ' < > " become &amp; &#39; &lt; &gt; &#34; in
// one pass; every other byte stays as it is.
[[nodiscard]] std::string escapeHTML(std::string_view s);

}  // namespace platform
