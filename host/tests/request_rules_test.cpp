/*
 * Runs tables of inputs through the checks on a request's method and headers and through the
 * status phrase lookup, comparing each result with the one listed beside it. The checks use EXPECT
 * and stream the input into the message, so a failing row names itself and the rows after it still
 * run.
 */
#include "request_rules.hpp"

#include <gtest/gtest.h>

namespace tarnvale {
namespace {

TEST(RequestRules, MethodMustBeAToken) {
    // Lower-case "get" passes, so the rule is about which characters are used, not about a list of
    // known methods.
    for (const char* ok : {"GET", "POST", "PATCH", "M-SEARCH", "get", "X_CUSTOM!"})
        EXPECT_TRUE(check_method(ok).ok()) << ok;
    for (const char* bad : {"", "GE T", "GET\r\nX: y", "GET:", "(GET)", "G\xC3\x89T", "GET/"})
        EXPECT_FALSE(check_method(bad).ok()) << bad;
}

TEST(RequestRules, HeaderNamesAreTokensAndValuesHaveNoLineBreaks) {
    // The strings are std::string rather than const char* so that a value can hold a NUL:
    // std::string("a\0b", 3) keeps three bytes, where a plain literal would end after "a".
    struct Case {
        std::string name, value;
        bool ok;
    };
    // Values are looser than names: empty text, tabs and bytes above 0x7F pass in a value, while a
    // name with such a byte is refused.
    const Case cases[] = {
        {"x-api-key", "abc 123", true},
        {"accept", "", true},
        {"x-tab", "a\tb", true},
        {"x-latin", "caf\xC3\xA9", true},
        {"", "v", false},
        {"bad name", "v", false},
        {"x:y", "v", false},
        {"x-\xC3\xA9", "v", false},
        {"x-split", "a\r\nx-injected: 1", false},
        {"x-lf", "a\nb", false},
        {"x-nul", std::string("a\0b", 3), false},
        {"x-del", "a\x7f", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check_header(c.name, c.value).ok(), c.ok) << c.name << ": " << c.value;
}

TEST(RequestRules, ForbiddenHeadersFollowTheWebPlatform) {
    for (const char* name : {"Cookie", "HOST", "origin", "Referer", "content-length", "Connection",
                             "Accept-Encoding", "Transfer-Encoding", "Set-Cookie", "Keep-Alive",
                             "Proxy-Authorization", "proxy-anything", "Sec-Fetch-Mode", "sec-x"})
        EXPECT_TRUE(is_forbidden_header(name)) << name;
    // Near misses: "x-proxy-id" and "x-sec" hold a refused prefix but not at the start, and
    // "cookies" only begins with a refused full name.
    for (const char* name : {"authorization", "content-type", "range", "user-agent", "accept",
                             "x-proxy-id", "x-sec", "cookies"})
        EXPECT_FALSE(is_forbidden_header(name)) << name;
}

TEST(ReasonPhrase, StandardPhraseOrEmpty) {
    const std::pair<long, const char*> cases[] = {{200, "OK"},
                                                  {201, "Created"},
                                                  {204, "No Content"},
                                                  {301, "Moved Permanently"},
                                                  {304, "Not Modified"},
                                                  {401, "Unauthorized"},
                                                  {404, "Not Found"},
                                                  {429, "Too Many Requests"},
                                                  {500, "Internal Server Error"},
                                                  {503, "Service Unavailable"},
                                                  {299, ""},
                                                  {599, ""},
                                                  {0, ""}};
    for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

}  // namespace
}  // namespace tarnvale
