/*
 * Checks the text helpers with tables of byte strings. sanitizeXmlText drops characters that XML
 * excludes and turns ill-formed UTF-8 into U+FFFD, and its results must also pass isCleanXmlText,
 * so repair and check have to agree. truncateUtf8 shortens text to a byte budget without splitting
 * a well-formed character.
 */
#include <gtest/gtest.h>

#include <string>

#include "transfer/content/text.h"

namespace carrow {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(SanitizeXmlText, KeepsCleanTextAndRepairsTheRest) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // E6 97 is the start of a valid character, so the pair gives one U+FFFD. In ED A0 80, a
  // surrogate, A0 may not follow ED, so each of the three bytes gives its own.
  const Case cases[] = {
      {"plain ASCII", "plain ASCII"},
      {"tab\tnew\nline\rend", "tab\tnew\nline\rend"},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x8E\xB9", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x8E\xB9"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      // Controls and the two non-characters that XML 1.0 excludes.
      {std::string("a\x00" "b\x01\x1F\x7F", 6), "ab\x7F"},
      {"x\xEF\xBF\xBEy\xEF\xBF\xBFz", "xyz"},
      // Ill-formed sequences: each maximal subpart becomes one U+FFFD.
      {"a\xFF" "b", "a" + kFffd + "b"},
      {"\xE6\x97", kFffd},
      {"\xE6\x97" "A", kFffd + "A"},
      {"\xC0\xAF", kFffd + kFffd},
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"\x80\x80", kFffd + kFffd},
      {"\xF0\x9F\x8E", kFffd},
  };
  for (const Case& c : cases) {
    const std::string clean = sanitizeXmlText(c.input);
    EXPECT_EQ(clean, c.expected) << c.input;
    EXPECT_TRUE(isCleanXmlText(clean)) << c.input;
  }
  EXPECT_FALSE(isCleanXmlText("\x01"));
  EXPECT_FALSE(isCleanXmlText("\xC3"));
}

TEST(TruncateUtf8, CutsOnlyAtCharacterBoundaries) {
  struct Case {
    std::string input;
    size_t maxBytes;
    std::string expected;
  };
  // Cutting ab plus a four-byte character at 3 or 5 would split the character, so the result falls
  // back to 2 bytes; at 6 it fits exactly.
  const Case cases[] = {
      {std::string(60, 'a'), 43, std::string(43, 'a')},
      {"short", 43, "short"},
      {"abcd\xC3\xA9", 5, "abcd"},
      {"abcd\xC3\xA9", 6, "abcd\xC3\xA9"},
      {"ab\xF0\x9F\x8E\xB9", 3, "ab"},
      {"ab\xF0\x9F\x8E\xB9", 5, "ab"},
      {"ab\xF0\x9F\x8E\xB9" "c", 6, "ab\xF0\x9F\x8E\xB9"},
      {"\xE6\x97\xA5", 0, ""},
      // A run of stray continuation bytes is cut at the budget.
      {"\x80\x80\x80\x80\x80\x80", 5, "\x80\x80\x80\x80\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(truncateUtf8(c.input, c.maxBytes), c.expected) << c.input << " " << c.maxBytes;
  // 42 ASCII bytes then a two-byte character: the character does not fit 43.
  const std::string tag = std::string(42, 't') + "\xC3\xA9";
  EXPECT_EQ(truncateUtf8(tag, 43), std::string(42, 't'));
}

}  // namespace
}  // namespace carrow
