/*
 * Exercises client_address, which turns a peer address, the forwarding header lines and a set of
 * trusted proxies into the address of the client. TrustedProxies::parse builds that set, or yields
 * an error text that the tests read. A table runs peer and header pairs against one set of three
 * proxies. Two smaller tests cover an empty set and entries that parse must refuse.
 */
#include "http/forwarding.hpp"

#include <gtest/gtest.h>

namespace tarnvale::service {
namespace {

TEST(Forwarding, TheClientIsTheAddressTheTrustedProxySaw) {
    const auto trusted = TrustedProxies::parse({"127.0.0.1", "10.0.0.2", "2001:db8::7"});
    ASSERT_TRUE(trusted) << trusted.error();
    struct Case {
        const char* why;
        const char* peer;
        std::vector<std::string_view> header;
        const char* client;
    };
    const Case cases[] = {
        {"an untrusted peer's header is ignored", "198.51.100.4", {"203.0.113.9"}, "198.51.100.4"},
        {"a trusted peer without the header is the client", "127.0.0.1", {}, "127.0.0.1"},
        {"one proxy", "127.0.0.1", {"203.0.113.9"}, "203.0.113.9"},
        {"what the client wrote left of its address is ignored",
         "127.0.0.1",
         {"1.1.1.1, 203.0.113.9"},
         "203.0.113.9"},
        {"client text that is not an address is ignored",
         "127.0.0.1",
         {"junk,, 203.0.113.9"},
         "203.0.113.9"},
        // A local process behind a proxy that appends rather than overwrites: the entry to the
        // left of its own trusted address is its own invention.
        {"a trusted client's claim is not believed",
         "127.0.0.1",
         {"203.0.113.9, 127.0.0.1"},
         "127.0.0.1"},
        {"nor one naming another trusted address",
         "127.0.0.1",
         {"198.51.100.4, 10.0.0.2"},
         "10.0.0.2"},
        {"several header lines form one list",
         "127.0.0.1",
         {"198.51.100.4", "203.0.113.9"},
         "203.0.113.9"},
        {"IPv6 and mapped IPv4",
         "::ffff:127.0.0.1",
         {"2001:db8::7,\t2001:db8:1::5"},
         "2001:db8:1::5"},
        {"a mapped client is its IPv4 host", "127.0.0.1", {"::ffff:203.0.113.9"}, "203.0.113.9"},
        {"the proxy wrote a port: malformed", "127.0.0.1", {"203.0.113.9:4711"}, "127.0.0.1"},
        {"the proxy wrote nothing: malformed", "127.0.0.1", {""}, "127.0.0.1"},
        {"a trailing empty entry: malformed", "127.0.0.1", {"203.0.113.9,"}, "127.0.0.1"},
        {"a bracketed address: malformed", "127.0.0.1", {"[2001:db8:1::5]"}, "127.0.0.1"},
        {"a host name: malformed", "127.0.0.1", {"client.example"}, "127.0.0.1"},
        {"no peer address at all", "", {"203.0.113.9"}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client_address(c.peer, c.header, *trusted), c.client) << c.why;
    }
}

// An empty set trusts no peer, not even loopback, so the result is the peer itself.
TEST(Forwarding, WithoutTrustedProxiesTheHeaderNeverCounts) {
    EXPECT_EQ(client_address("127.0.0.1", {"203.0.113.9"}, TrustedProxies{}), "127.0.0.1");
}

TEST(Forwarding, OnlyIpAddressesAreTrusted) {
    // The bad entry follows a valid one, so a single bad entry has to fail the whole parse.
    for (const char* bad : {"localhost", "127.0.0.1:80", "10.0.0.0/8", ""}) {
        const auto parsed = TrustedProxies::parse({"127.0.0.1", bad});
        ASSERT_FALSE(parsed) << bad;
        EXPECT_NE(parsed.error().find("--trusted-proxy"), std::string::npos) << parsed.error();
    }
}

}  // namespace
}  // namespace tarnvale::service
