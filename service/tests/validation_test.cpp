/*
 * Pins down the input rules of the accounts validators and of market symbol normalisation through
 * accepted and rejected samples. The email and date tests walk tables of text and expected
 * verdict, while the others call the functions directly. The tests share no state, so they can run
 * in any order.
 */
#include "accounts/validation.hpp"

#include <gtest/gtest.h>

#include "market/symbol.hpp"

namespace tarnvale::service {
namespace {

TEST(Validation, EmailAddresses) {
    struct Case {
        const char* email;
        bool valid;
    };
    // Rejected rows mostly break one rule each, so a failure points at that rule; quoted local
    // parts and bracketed IP addresses are refused too.
    const Case cases[] = {
        {"ann@example.com", true},
        {"first.last+tag@mail.example.co.uk", true},
        {"o'brien@example.ie", true},
        {"x@a-b.io", true},
        {"", false},
        {"plain", false},
        {"@example.com", false},
        {"ann@", false},
        {"ann@example", false},
        {"ann@@example.com", false},
        {"ann@exa@mple.com", false},
        {"ann smith@example.com", false},
        {".ann@example.com", false},
        {"ann.@example.com", false},
        {"an..n@example.com", false},
        {"ann@-example.com", false},
        {"ann@example-.com", false},
        {"ann@example..com", false},
        {"ann@example.c", false},
        {"ann@example.c0m", false},
        {"ann@[127.0.0.1]", false},
        {"\"ann\"@example.com", false},
    };
    // EXPECT_EQ carries on after a mismatch, and the streamed address shows which row failed.
    for (const auto& c : cases) EXPECT_EQ(is_valid_email(c.email), c.valid) << c.email;
    EXPECT_FALSE(is_valid_email(std::string(65, 'a') + "@example.com")) << "local part over 64";
    // The total is 2 + 250 + 4 = 256 characters.
    EXPECT_FALSE(is_valid_email("a@" + std::string(250, 'b') + ".com")) << "over 254 in all";
}

TEST(Validation, IsoDateTimes) {
    struct Case {
        const char* text;
        bool valid;
    };
    // The zone may be absent, but an offset needs its colon. Second 60 passes, while hour 24 and
    // minute 60 do not. A fraction takes one to nine digits. 2000 is a leap year because 400
    // divides it; 1900 is not.
    const Case cases[] = {
        {"2024-03-05T00:00:00.000Z", true},
        {"2024-02-29T12:30:00Z", true},
        {"2000-02-29T00:00:00Z", true},
        {"2024-03-05T00:00:00+05:30", true},
        {"2024-03-05T00:00:00-08:00", true},
        {"2024-03-05T00:00:00", true},
        {"2024-03-05T23:59:60Z", true},
        {"2024-03-05T00:00:00.123456789Z", true},
        {"2024-03-05", false},
        {"2024-03-05 00:00:00Z", false},
        {"2023-02-29T00:00:00Z", false},
        {"1900-02-29T00:00:00Z", false},
        {"2024-04-31T00:00:00Z", false},
        {"2024-13-01T00:00:00Z", false},
        {"2024-00-10T00:00:00Z", false},
        {"2024-03-05T24:00:00Z", false},
        {"2024-03-05T10:60:00Z", false},
        {"2024-03-05T00:00:00.Z", false},
        {"2024-03-05T00:00:00.0000000000Z", false},
        {"2024-03-05T00:00:00ZZ", false},
        {"2024-03-05T00:00:00+0530", false},
        {"2024-3-5T00:00:00Z", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_iso_date_time(c.text), c.valid) << c.text;
}

TEST(Validation, SymbolsAreTrimmedAndUpperCased) {
    using market::normalise_symbol;
    EXPECT_EQ(normalise_symbol(" brk-b\t"), "BRK-B");
    EXPECT_EQ(normalise_symbol("^gspc"), "^GSPC");
    EXPECT_EQ(normalise_symbol("cl=f"), "CL=F");
    // 32 characters is the longest accepted symbol; the 33 below must fail.
    EXPECT_EQ(normalise_symbol(std::string(32, 'a')), std::string(32, 'A'));
    // The explicit length 3 keeps the embedded NUL; without it the string would end at "A".
    for (std::string bad : {std::string(), std::string("   "), std::string("A B"),
                            std::string("A\x01"), std::string("\xC3\xA4"), std::string("A\xFF"),
                            std::string(33, 'A'), std::string("A,B"), std::string("A\0B", 3)}) {
        EXPECT_FALSE(normalise_symbol(bad)) << bad;
    }
}

TEST(Validation, StorableTextAllowsLineBreaksButNoOtherControls) {
    EXPECT_TRUE(is_storable_text("Tax lot A\n\tsecond line\r\n, 10 % — ok"));
    EXPECT_FALSE(is_storable_text(std::string("a\0b", 3)));
    EXPECT_FALSE(is_storable_text("bell\a"));
    // DEL lies above the printable ASCII range, so a check for codes below 0x20 alone would miss
    // it.
    EXPECT_FALSE(is_storable_text("del\x7f"));
}

TEST(Validation, CharactersAreCountedAsCodePoints) {
    EXPECT_EQ(character_count("abc"), 3u);
    // The bytes split 2 + 3 + 4, so nine bytes count as three.
    EXPECT_EQ(character_count("\xC3\xA4\xE2\x82\xAC\xF0\x9F\x93\x88"), 3u);  // ä € 📈
}

}  // namespace
}  // namespace tarnvale::service
