/*
 * Runs url_has_origin over a table of addresses, each paired with an origin and the verdict
 * expected: scheme, host and port must all agree, letter case is ignored, and path, query and
 * fragment play no part.
 */
#include <gtest/gtest.h>

#include "bridge.hpp"

namespace {

// The gate that keeps host calls and the page scripts to the app's own pages.
TEST(UrlHasOrigin, AdmitsOnlyTheAppsOwnOrigin) {
    struct Case {
        // May be null, as one row is; a null address has to be refused like an empty one.
        const char* url;
        const char* origin;
        // A port on one side only counts as a difference: localhost:8080 fails against localhost,
        // and localhost fails against localhost:1420.
        bool admitted;
    } cases[] = {
        {"tarnvale://localhost/index.html", "tarnvale://localhost", true},
        {"tarnvale://localhost", "tarnvale://localhost", true},
        {"tarnvale://localhost/quote/AAPL?x=1#y", "tarnvale://localhost", true},
        {"TARNVALE://LOCALHOST/", "tarnvale://localhost", true},
        {"tarnvale://localhost:8080/", "tarnvale://localhost", false},
        {"tarnvale://localhost.example.com/", "tarnvale://localhost", false},
        {"tarnvale://example.com/", "tarnvale://localhost", false},
        {"http://localhost/", "tarnvale://localhost", false},
        {"tarnvale:localhost/index.html", "tarnvale://localhost", false},
        {"about:blank", "tarnvale://localhost", false},
        {"not a url", "tarnvale://localhost", false},
        {"", "tarnvale://localhost", false},
        {nullptr, "tarnvale://localhost", false},
        {"http://localhost:1420/src/main.tsx", "http://localhost:1420", true},
        {"http://localhost:1421/", "http://localhost:1420", false},
        {"http://localhost/", "http://localhost:1420", false},
        {"https://localhost:1420/", "http://localhost:1420", false},
    };
    for (const Case& c : cases) {
        // A failed row does not end the loop, so the message names the pair it came from.
        EXPECT_EQ(tarnvale::url_has_origin(c.url, c.origin), c.admitted)
            << (c.url ? c.url : "(null)") << " on " << c.origin;
    }
}

}  // namespace
