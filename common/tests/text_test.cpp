/*
 * Checks the byte-wise text helpers against tables of inputs and expected outputs. Each test
 * declares its own local Case, lists the rows and runs the real function over all of them. A
 * mismatch doesn't stop the loop, because EXPECT_EQ lets the remaining rows run, and the streamed
 * text tells which row failed. The tests share no state and can run in any order.
 */
#include "text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarnvale {
namespace {

using namespace std::string_literals;

// The refused characters sit right beside the accepted ranges: '/' and ':' around the digits, '@'
// before 'A', '`' before 'a', 'g' and 'G' after the last letters. A bound that is off by one
// therefore fails a row. '\xC3' is negative where char is signed and must still give -1.
TEST(Text, HexDigitValue) {
    struct Case {
        char digit;
        int value;
    };
    const Case cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15},  {'A', 10},
                          {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1},  {':', -1},
                          {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}, {'\xC3', -1}};
    for (const Case& c : cases) {
        // Printed as a number, since NUL and '\xC3' would be unreadable as characters.
        EXPECT_EQ(hex_digit_value(c.digit), c.value) << "digit " << static_cast<int>(c.digit);
    }
}

TEST(Text, PercentDecode) {
    struct Case {
        const char* why;
        std::string_view in;
        bool plus_is_space;
        // A std::string and not a C string, because one expected result begins with a NUL byte and
        // needs its length kept.
        std::string out;
    };
    // In "%2541" the escape %25 gives '%', and the scan goes on after it, so "41" is copied as
    // plain text and the result is "%41".
    const Case cases[] = {
        {"plain text stays", "AAPL", false, "AAPL"},
        {"either case of hex", "%2f%2F", false, "//"},
        {"decoded once only", "%2541", false, "%41"},
        {"escape cut short at the end", "ab%4", false, "ab%4"},
        {"lone percent at the end", "ab%", false, "ab%"},
        {"not hex digits", "%zz%4g", false, "%zz%4g"},
        {"escape at the very end", "a%41", false, "aA"},
        {"plus kept in a path", "a+b", false, "a+b"},
        {"plus is a space in a query", "a+b", true, "a b"},
        {"an encoded plus stays a plus", "%2B", true, "+"},
        {"any byte, NUL included", "%00%FF", false, "\0\xFF"s},
        {"empty", "", false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(percent_decode(c.in, c.plus_is_space), c.out) << c.why;
    }
}

TEST(Text, LowerAscii) {
    struct Case {
        const char* why;
        std::string_view in;
        std::string_view out;
    };
    // The marks '[', '@', '`' and '{' are the neighbours of the two letter ranges, so a range one
    // too wide would change them.
    const Case cases[] = {
        {"letters", "Content-TYPE", "content-type"},
        {"digits and marks stay", "X-1_[@]`{", "x-1_[@]`{"},
        {"bytes beyond ASCII stay", "\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(lower_ascii(c.in), c.out) << c.why;
}

TEST(Text, Trim) {
    struct Case {
        const char* why;
        std::string_view in;
        std::string_view http;
        std::string_view ascii;
    };
    // Both trimmers read the same input, so a row with two different results shows where they
    // part: CR, LF, FF and VT count as blanks only for the ASCII one.
    const Case cases[] = {
        {"nothing to trim", "a b", "a b", "a b"},
        {"spaces and tabs both ends", " \ta b\t ", "a b", "a b"},
        {"line breaks are not HTTP whitespace", "\r\n a \n", "\r\n a \n", "a"},
        {"form feed and vertical tab", "\f\va\v", "\f\va\v", "a"},
        {"only blanks", " \t ", "", ""},
        {"empty", "", "", ""},
        {"bytes beyond ASCII are not blanks", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0",
         "\xC2\xA0x\xC2\xA0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim_http_whitespace(c.in), c.http) << c.why;
        EXPECT_EQ(trim_ascii_whitespace(c.in), c.ascii) << c.why;
    }
}

TEST(Text, HtmlEscape) {
    struct Case {
        const char* why;
        std::string_view in;
        std::string_view text;
        std::string_view quoted;
    };
    const Case cases[] = {
        {"markup and entities", "<b>&amp;</b>", "&lt;b&gt;&amp;amp;&lt;/b&gt;",
         "&lt;b&gt;&amp;amp;&lt;/b&gt;"},
        {"quotes only between an attribute's quotes", "say \"hi\" 'x'", "say \"hi\" 'x'",
         "say &quot;hi&quot; 'x'"},
        {"bytes beyond ASCII stay", "\xC3\xA9\xFF", "\xC3\xA9\xFF", "\xC3\xA9\xFF"},
        {"empty", "", "", ""},
    };
    for (const Case& c : cases) {
        // The text already in the string must survive, which proves that the function appends and
        // does not overwrite.
        std::string text = "kept:";
        append_html_escaped(text, c.in, false);
        EXPECT_EQ(text, "kept:" + std::string(c.text)) << c.why;
        EXPECT_EQ(html_escaped(c.in), c.quoted) << c.why;
    }
}

}  // namespace
}  // namespace tarnvale
