/*
 * Checks pattern parsing, component matching and the allow and deny decision. One suite keeps the
 * program's allow-list fixed and varies the URL, another pairs a pattern with a URL, and the plain
 * tests cover refused patterns and the order of deny and allow. The parameterised suites turn each
 * row into a separate test, so one failing row does not stop the rest.
 */
#include "url_pattern.hpp"

#include <gtest/gtest.h>

namespace tarnvale {
namespace {

struct ScopeCase {
    const char* why;
    const char* url;
    bool admitted;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// ScopeCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const ScopeCase& c, std::ostream* os) { *os << c.why << ": " << c.url; }

// The program's own allow-list: the service's default origin and the local development service.
class AllowListTest : public ::testing::TestWithParam<ScopeCase> {
  protected:
    static UrlScope scope() {
        auto s = UrlScope::create({"https://api.tarnvale.app/*", "http://localhost:3000/*"});
        // ASSERT_TRUE works only in functions returning void, so this one has to use EXPECT_TRUE.
        EXPECT_TRUE(s.ok()) << s.error();
        return s.value();
    }
};

TEST_P(AllowListTest, AdmitsOnlyTheListedOrigins) {
    const ScopeCase& c = GetParam();
    // The string_view overload parses the text itself, so rows that are no valid URL come out as
    // not admitted instead of needing a parse step here.
    EXPECT_EQ(scope().admits(std::string_view(c.url)), c.admitted) << c.why << ": " << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AllowListTest,
    ::testing::Values(
        ScopeCase{"service origin", "https://api.tarnvale.app/api/quote/AAPL", true},
        ScopeCase{"service origin with another port",
                  "https://api.tarnvale.app:8443/api/quote/AAPL", false},
        ScopeCase{"default port written out", "https://api.tarnvale.app:443/api/quote/AAPL", true},
        ScopeCase{"port 80 on https is not the default", "https://api.tarnvale.app:80/api/x",
                  false},
        ScopeCase{"no path at all", "https://api.tarnvale.app", true},
        ScopeCase{"query and fragment", "https://api.tarnvale.app/api/search?q=nvda#top", true},
        ScopeCase{"percent-encoded path", "https://api.tarnvale.app/api/quote/%5EGSPC", true},
        ScopeCase{"percent-encoded host decodes to the origin", "https://api%2Etarnvale.app/api/x",
                  true},
        ScopeCase{"upper-case scheme and host", "HTTPS://API.TARNVALE.APP/api/x", true},
        ScopeCase{"user-info is a wildcard in a pattern", "https://u:p@api.tarnvale.app/api/x",
                  true},
        ScopeCase{"origin used as user-info", "https://api.tarnvale.app@evil.example/api/x", false},
        ScopeCase{"origin as a prefix of another host", "https://api.tarnvale.app.evil.example/x",
                  false},
        ScopeCase{"origin in the path of another host",
                  "https://evil.example/https://api.tarnvale.app/x", false},
        ScopeCase{"service origin over plain http", "http://api.tarnvale.app/api/x", false},
        ScopeCase{"local service with a query", "http://localhost:3000/api/movers?count=5", true},
        ScopeCase{"local service, upper-case host", "http://LOCALHOST:3000/api/movers", true},
        ScopeCase{"loopback address instead of localhost", "http://127.0.0.1:3000/api/movers",
                  false},
        ScopeCase{"IPv6 loopback instead of localhost", "http://[::1]:3000/api/movers", false},
        ScopeCase{"development server port", "http://localhost:1420/api/movers", false},
        ScopeCase{"localhost on the default port", "http://localhost/api/movers", false},
        ScopeCase{"localhost over https", "https://localhost:3000/api/movers", false},
        ScopeCase{"port that is not a number", "http://localhost:3000.evil.example/", false},
        ScopeCase{"port out of range", "http://localhost:99999/", false},
        ScopeCase{"text that is no URL", "not a url", false},
        ScopeCase{"the app's own scheme", "tarnvale://localhost/api/x", false}));

struct PatternCase {
    const char* pattern;
    const char* url;
    bool matches;
};

void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.pattern << " vs " << c.url; }

// Adds no state; TEST_P needs a fixture class that carries the parameter type.
class PatternTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(PatternTest, MatchesComponentByComponent) {
    const PatternCase& c = GetParam();
    auto pattern = UrlPattern::parse(c.pattern);
    // ASSERT ends the test here, so the value of a failed result is not used below.
    ASSERT_TRUE(pattern.ok()) << pattern.error();
    auto url = ParsedUrl::parse(c.url);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(pattern->matches(url.value()), c.matches) << c.pattern << " vs " << c.url;
}

// Paths are compared with case and hosts without it. A part the pattern leaves out is a wildcard,
// which is why ".../api" matches "/api?x=1#f" but not "/api/", whose path itself differs. The
// "[0:0::1]" row relies on libcurl returning the address in its short form, because hosts are
// compared as text. "a\\*b" in C++ source is the pattern a\*b, where the star is an ordinary
// character.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatternTest,
    ::testing::Values(
        PatternCase{"https://example.com/api/*", "https://example.com/api/quote", true},
        PatternCase{"https://example.com/api/*", "https://example.com/api/a/b/c", true},
        PatternCase{"https://example.com/api/*", "https://example.com/apix", false},
        PatternCase{"https://example.com/api/*", "https://example.com/API/quote", false},
        PatternCase{"https://example.com/api", "https://example.com/api", true},
        PatternCase{"https://example.com/api", "https://example.com/api/", false},
        PatternCase{"https://example.com/api", "https://example.com/api?x=1#f", true},
        PatternCase{"https://example.com/", "https://example.com/any/path", true},
        PatternCase{"https://example.com/*?a=1", "https://example.com/x?a=1", true},
        PatternCase{"https://example.com/*?a=1", "https://example.com/x?a=2", false},
        PatternCase{"https://example.com/*#top", "https://example.com/x#bottom", false},
        PatternCase{"https://example.com:443/*", "https://example.com/x", true},
        PatternCase{"https://Example.COM/*", "https://example.com/x", true},
        PatternCase{"https://example.com:8443/*", "https://example.com:8443/x", true},
        PatternCase{"https://example.com:8443/*", "https://example.com/x", false},
        PatternCase{"https://user@example.com/*", "https://user@example.com/x", true},
        PatternCase{"https://user@example.com/*", "https://other@example.com/x", false},
        PatternCase{"http://[::1]:3000/*", "http://[0:0::1]:3000/x", true},
        PatternCase{"http://[::1]:3000/*", "http://[::2]:3000/x", false},
        PatternCase{"http://[::1]/*", "http://[::1]:80/x", true},
        PatternCase{"https://example.com/a\\*b", "https://example.com/a*b", true},
        PatternCase{"https://example.com/a\\*b", "https://example.com/axb", false}));

// The rows reach different checks: no "://", an empty host, a wildcard in host or port, a port
// with a letter, then a named group, a regular expression and a braced group in the path.
TEST(UrlPatternParse, RefusesWhatItCannotMeanExactly) {
    for (const char* bad :
         {"example.com/*", "https:///x", "https://*.example.com/*", "https://example.com:*/*",
          "https://example.com:80a/*", "https://example.com/:id", "https://example.com/(a|b)",
          "https://example.com/{a}?"}) {
        EXPECT_FALSE(UrlPattern::parse(bad).ok()) << bad;
        // One bad entry has to fail the whole scope; skipping it silently would leave a list that
        // differs from the one configured.
        EXPECT_FALSE(UrlScope::create({bad}).ok()) << bad;
    }
}

TEST(UrlScope, DenyEntriesWinOverAllowEntries) {
    // "/admin/users" matches both lists, so only the precedence of deny can refuse it, while
    // "/api/x" matches the allow entry alone.
    auto scope = UrlScope::create({"https://example.com/*"}, {"https://example.com/admin/*"});
    ASSERT_TRUE(scope.ok()) << scope.error();
    EXPECT_TRUE(scope->admits(std::string_view("https://example.com/api/x")));
    EXPECT_FALSE(scope->admits(std::string_view("https://example.com/admin/users")));
    // With no allow entries nothing is admitted, even though nothing is denied either.
    EXPECT_FALSE(UrlScope::create({}).value().admits(std::string_view("https://example.com/")));
}

}  // namespace
}  // namespace tarnvale
