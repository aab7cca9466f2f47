// The account endpoints over real HTTP against the real binary.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "service_process.hpp"

namespace tarnvale::service::testing {
namespace {

using nlohmann::json;

// One service process is started before the first test of the suite and destroyed after the last,
// so accounts made by one test are still there in the next. Tests that register a fixed address
// need one that no other test registers, because a second registration is answered with 409.
class AccountsHttp : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { service_ = std::make_unique<ServiceProcess>(); }
    static void TearDownTestSuite() { service_.reset(); }

    // A fresh account for each test, so that tests share the process but no data.
    std::string new_account(const std::string& name_hint = "user") {
        const std::string email = name_hint + std::to_string(counter_++) + "@example.com";
        auto reply =
            service().post("/api/register", {{"email", email}, {"password", "correct horse"}});
        // This has to be EXPECT: ASSERT returns without a value and so does not compile in a
        // function that returns a string. After a failed registration the caller carries on, with
        // an empty token if the reply has none.
        EXPECT_EQ(reply.status, 201) << reply.body;
        return reply.json().value("token", "");
    }

    // Dereferences the pointer unchecked, so it may be called only between SetUpTestSuite and
    // TearDownTestSuite.
    static ServiceProcess& service() { return *service_; }
    static inline std::unique_ptr<ServiceProcess> service_;
    static inline std::atomic<int> counter_{0};
};

TEST_F(AccountsHttp, RegisterSignInAndMeAgreeOnTheAccount) {
    auto registered = service().post(
        "/api/register",
        {{"email", " Mixed.Case@Example.COM "}, {"password", "s3cret-pass"}, {"name", "Ann Lee"}});
    ASSERT_EQ(registered.status, 201) << registered.body;
    const json reply = registered.json();
    // The address is stored trimmed and in lower case, which is what lets the sign-in below use
    // yet another spelling of it.
    EXPECT_EQ(reply["user"]["email"], "mixed.case@example.com");
    EXPECT_EQ(reply["user"]["name"], "Ann Lee");
    EXPECT_FALSE(reply["user"].contains("password_hash"));
    const std::string first_token = reply["token"];
    // 32 bytes are 256 bits, and at 6 bits a character that takes 42.67, rounded up to 43
    // characters without padding.
    EXPECT_EQ(first_token.size(), 43u) << "32 bytes in unpadded base64url";

    auto signed_in = service().post(
        "/api/auth/token", {{"email", "MIXED.case@example.com"}, {"password", "s3cret-pass"}});
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    const std::string second_token = signed_in.json()["token"];
    EXPECT_NE(second_token, first_token) << "every sign-in hands out a new token";

    // The first token is tried again after the second was issued, so a new sign-in must leave
    // earlier sessions working.
    for (const auto& token : {first_token, second_token}) {
        auto me = service().get("/api/auth/me", bearer(token));
        ASSERT_EQ(me.status, 200) << me.body;
        EXPECT_EQ(me.json()["user"]["email"], "mixed.case@example.com");
        EXPECT_EQ(me.json()["user"]["name"], "Ann Lee");
    }
}

TEST_F(AccountsHttp, RegistrationWithoutANameHasNoName) {
    auto reply = service().post("/api/register",
                                {{"email", "noname@example.com"}, {"password", "12345678"}});
    ASSERT_EQ(reply.status, 201) << reply.body;
    EXPECT_FALSE(reply.json()["user"].contains("name"));
    // A name made only of blanks counts as no name: the key is absent from the reply, rather than
    // present with an empty string.
    auto blank =
        service().post("/api/register",
                       {{"email", "blank@example.com"}, {"password", "12345678"}, {"name", "   "}});
    ASSERT_EQ(blank.status, 201) << blank.body;
    EXPECT_FALSE(blank.json()["user"].contains("name"));
}

TEST_F(AccountsHttp, RegistrationRejectsBadInputWithAReadableError) {
    const json valid = {{"email", "valid@example.com"}, {"password", "long enough"}};
    struct Case {
        const char* why;
        json body;
        long status;
    };
    // Each body has one defect, so a 400 can be traced to it. The umlaut password is four
    // characters of two bytes each: 8 bytes would pass a byte count, but 4 characters are too few.
    // The name with a NUL passes its length 3 explicitly, because a string built from the bare
    // literal would end after "a".
    const Case cases[] = {
        {"e-mail without @", {{"email", "nobody.example.com"}, {"password", "long enough"}}, 400},
        {"e-mail without a domain dot",
         {{"email", "a@localhost"}, {"password", "long enough"}},
         400},
        {"e-mail with a blank inside",
         {{"email", "a b@example.com"}, {"password", "long enough"}},
         400},
        {"password of 7 characters",
         {{"email", "seven@example.com"}, {"password", "1234567"}},
         400},
        {"password counted in characters, not bytes",
         {{"email", "umlaut@example.com"}, {"password", "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"}},
         400},
        {"e-mail missing", {{"password", "long enough"}}, 400},
        {"password missing", {{"email", "nopass@example.com"}}, 400},
        {"e-mail as a number", {{"email", 42}, {"password", "long enough"}}, 400},
        {"password as an array",
         {{"email", "arr@example.com"}, {"password", json::array({"x"})}},
         400},
        {"name as a number",
         {{"email", "num@example.com"}, {"password", "long enough"}, {"name", 7}},
         400},
        {"name too long",
         {{"email", "longname@example.com"},
          {"password", "long enough"},
          {"name", std::string(101, 'n')}},
         400},
        {"name with a NUL character",
         {{"email", "nul@example.com"},
          {"password", "long enough"},
          {"name", std::string("a\0b", 3)}},
         400},
        {"body is an array", json::array({valid}), 400},
    };
    for (const auto& c : cases) {
        // An accepted body would create an account and answer 201, so the cases also use different
        // addresses to keep a conflict from hiding the real reason.
        auto reply = service().post("/api/register", c.body);
        EXPECT_EQ(reply.status, c.status) << c.why << ": " << reply.body;
        EXPECT_TRUE(reply.json()["error"].is_string()) << c.why;
        EXPECT_FALSE(reply.json()["error"].get<std::string>().empty()) << c.why;
    }
}

// The registration page lets a password through at 8 UTF-16 code units, blanks included.
TEST_F(AccountsHttp, PasswordLengthIsCountedAsTheRegistrationPageCountsIt) {
    const std::string chart = "\xF0\x9F\x93\x88";  // U+1F4C8, two UTF-16 code units
    // Two units for each chart sign give 4 * 2 = 8, which is accepted, and 3 * 2 + 1 = 7, which is
    // refused although the text is 13 bytes long. Counting bytes would accept both, and counting
    // code points would refuse both.
    const struct {
        const char* why;
        std::string password;
        long status;
    } cases[] = {
        {"four characters beyond U+FFFF make eight code units", chart + chart + chart + chart, 201},
        {"eight blanks", std::string(8, ' '), 201},
        {"three beyond U+FFFF and one letter make seven", chart + chart + chart + "a", 400},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case registers its own address, since reusing one would turn a later 201 into a
        // 409.
        const std::string email = "utf16-" + std::to_string(n++) + "@example.com";
        auto reply = service().post("/api/register", {{"email", email}, {"password", c.password}});
        EXPECT_EQ(reply.status, c.status) << c.why << ": " << reply.body;
        // A refused password left no account behind, so there is nothing to sign in to.
        if (c.status != 201) continue;
        // Signing in with the same text shows that nothing was trimmed: the eight blanks have to
        // work as a password, unlike the blanks around an address or a name, which are dropped.
        auto signed_in =
            service().post("/api/auth/token", {{"email", email}, {"password", c.password}});
        EXPECT_EQ(signed_in.status, 200) << c.why << ": the password is kept as typed";
    }
}

TEST_F(AccountsHttp, ATakenAddressIsAConflictWhateverItsCase) {
    // The conflict below means something only if this first registration succeeded, hence ASSERT.
    ASSERT_EQ(service()
                  .post("/api/register", {{"email", "taken@example.com"}, {"password", "12345678"}})
                  .status,
              201);
    auto again = service().post("/api/register",
                                {{"email", "Taken@Example.com"}, {"password", "other-password"}});
    EXPECT_EQ(again.status, 409);
    EXPECT_TRUE(again.json()["error"].is_string());
    // A 409 alone would not show that the stored password was left alone, so the first password is
    // tried once more.
    auto original = service().post("/api/auth/token",
                                   {{"email", "taken@example.com"}, {"password", "12345678"}});
    EXPECT_EQ(original.status, 200) << "the first account keeps its password";
}

TEST_F(AccountsHttp, SignInFailuresAreUnauthorisedAndAlike) {
    ASSERT_EQ(service()
                  .post("/api/register", {{"email", "known@example.com"}, {"password", "12345678"}})
                  .status,
              201);
    // One attempt has a real account with a wrong password, the other has no account at all.
    // Status and error text must be equal for both.
    auto wrong_password = service().post(
        "/api/auth/token", {{"email", "known@example.com"}, {"password", "87654321"}});
    auto unknown = service().post("/api/auth/token",
                                  {{"email", "unknown@example.com"}, {"password", "12345678"}});
    EXPECT_EQ(wrong_password.status, 401);
    EXPECT_EQ(unknown.status, 401);
    EXPECT_EQ(wrong_password.json()["error"], unknown.json()["error"])
        << "the reply must not tell which accounts exist";
    // A missing password is a malformed request and gets 400, not the 401 of a failed sign-in.
    EXPECT_EQ(service().post("/api/auth/token", {{"email", "known@example.com"}}).status, 400);
}

TEST_F(AccountsHttp, RepeatedFailuresAreThrottledThenAnswer429EvenForTheRightPassword) {
    ASSERT_EQ(
        service()
            .post("/api/register", {{"email", "target@example.com"}, {"password", "12345678"}})
            .status,
        201);
    // The statuses are collected and compared as a whole, so a failure shows at which attempt the
    // answer changed.
    std::vector<long> statuses;
    for (int i = 0; i < 6; ++i) {
        statuses.push_back(
            service()
                .post("/api/auth/token",
                      {{"email", "target@example.com"}, {"password", "guess-" + std::to_string(i)}})
                .status);
    }
    // Six wrong guesses are still answered with 401. The delay shows on the seventh attempt, which
    // gets 429 although its password is right.
    EXPECT_EQ(statuses, (std::vector<long>{401, 401, 401, 401, 401, 401}));
    // The address is written in another case than in the guesses, so the failures must be counted
    // for the account and not for the spelling. This request has to follow the guesses at once,
    // while the delay still runs.
    auto blocked = service().post("/api/auth/token",
                                  {{"email", "TARGET@example.com"}, {"password", "12345678"}});
    EXPECT_EQ(blocked.status, 429) << blocked.body;
    EXPECT_FALSE(blocked.header("retry-after").empty());
    EXPECT_TRUE(blocked.json()["error"].is_string());

    // Other accounts are not affected by one account's delay.
    ASSERT_EQ(
        service()
            .post("/api/register", {{"email", "bystander@example.com"}, {"password", "12345678"}})
            .status,
        201);
    EXPECT_EQ(
        service()
            .post("/api/auth/token", {{"email", "bystander@example.com"}, {"password", "12345678"}})
            .status,
        200);

    // The delay ends: after it the right password works again.
    const int wait = std::stoi(blocked.header("retry-after"));
    // The header is read as whole seconds. The bound is checked before sleeping, so a much longer
    // delay fails the test here and does not stall the suite.
    ASSERT_LE(wait, 2);
    // The 200 ms are a margin, so that the next attempt falls after the end of the delay and not
    // right on it.
    std::this_thread::sleep_for(std::chrono::seconds(wait) + std::chrono::milliseconds(200));
    EXPECT_EQ(
        service()
            .post("/api/auth/token", {{"email", "target@example.com"}, {"password", "12345678"}})
            .status,
        200);
}

TEST_F(AccountsHttp, AccountEndpointsRefuseMissingAndRejectedTokens) {
    const std::string paths[] = {"/api/auth/me", "/api/watchlist/items", "/api/portfolio/holdings"};
    // The variants are no header at all, a bearer header with an empty token, a token that was not
    // issued, and a scheme other than Bearer.
    const Headers variants[] = {
        {},
        {{"authorization", "Bearer "}},
        {{"authorization", "Bearer not-a-real-token"}},
        {{"authorization", "Basic dXNlcjpwYXNz"}},
    };
    for (const auto& path : paths) {
        for (const auto& headers : variants) {
            auto reply = service().get(path, headers);
            // The first variant has no element 0, so the message must test for an empty list
            // before it reads headers[0].
            EXPECT_EQ(reply.status, 401)
                << path << ' ' << (headers.empty() ? "no header" : headers[0].second);
            EXPECT_TRUE(reply.json()["error"].is_string());
        }
    }
    // These calls change data and carry no token. The holding lacks most of its fields and would
    // get 400 from a signed-in client, so 401 here means that the token is checked before the
    // body.
    EXPECT_EQ(service().post("/api/watchlist/items", {{"symbol", "AAPL"}}).status, 401);
    EXPECT_EQ(service().post("/api/portfolio/holdings", {{"symbol", "AAPL"}}).status, 401);
    EXPECT_EQ(service().del("/api/watchlist/items?symbol=AAPL").status, 401);
    EXPECT_EQ(service().del("/api/portfolio/holdings?id=1").status, 401);
}

TEST_F(AccountsHttp, WatchlistStoresUpperCaseKeepsOrderAndIgnoresRepeats) {
    const auto auth = bearer(new_account());
    // Five additions leave three entries. Symbols are trimmed and put in upper case before they
    // are compared, so "MSFT" and "Msft" repeat "msft"; a repeat is answered with 200 and the
    // entry keeps its first place.
    for (const char* symbol : {"msft", "^GSPC", " brk-b ", "MSFT", "Msft"}) {
        auto added = service().post("/api/watchlist/items", {{"symbol", symbol}}, auth);
        EXPECT_EQ(added.status, 200) << symbol << ": " << added.body;
        EXPECT_TRUE(added.json().is_object());
    }
    auto list = service().get("/api/watchlist/items", auth);
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(
        list.json(),
        json::parse(R"({"items":[{"symbol":"MSFT"},{"symbol":"^GSPC"},{"symbol":"BRK-B"}]})"));

    // The client encodes symbols as URI components; the service decodes them once.
    EXPECT_EQ(service().del("/api/watchlist/items?symbol=%255Egspc", auth).status, 200);
    // The count is needed because the removal answers 200 whether or not it found the symbol.
    EXPECT_EQ(service().get("/api/watchlist/items", auth).json()["items"].size(), 3u)
        << "decoded once: %255E names the text %5E, not ^";
    // One decoding turns %5egspc into ^gspc, which matches the stored ^GSPC. The hex digits of the
    // escape may be in lower case.
    EXPECT_EQ(service().del("/api/watchlist/items?symbol=%5egspc", auth).status, 200);
    EXPECT_EQ(service().del("/api/watchlist/items?symbol=mSfT", auth).status, 200);
    // Removing a symbol that is not listed succeeds, so a client can repeat a removal without
    // getting an error.
    EXPECT_EQ(service().del("/api/watchlist/items?symbol=NOT-LISTED", auth).status, 200);
    EXPECT_EQ(service().get("/api/watchlist/items", auth).json(),
              json::parse(R"({"items":[{"symbol":"BRK-B"}]})"));
}

TEST_F(AccountsHttp, WatchlistRejectsBadSymbols) {
    const auto auth = bearer(new_account());
    struct Case {
        const char* why;
        json body;
    };
    const Case cases[] = {
        {"missing", json::object()},           {"empty", {{"symbol", ""}}},
        {"only blanks", {{"symbol", "   "}}},  {"a number", {{"symbol", 5}}},
        {"blank inside", {{"symbol", "A B"}}}, {"too long", {{"symbol", std::string(40, 'A')}}},
    };
    for (const auto& c : cases) {
        auto reply = service().post("/api/watchlist/items", c.body, auth);
        EXPECT_EQ(reply.status, 400) << c.why << ": " << reply.body;
    }
    // A removal needs a symbol: a missing parameter and an empty one both get 400, unlike a
    // well-formed symbol that is merely not listed.
    EXPECT_EQ(service().del("/api/watchlist/items", auth).status, 400);
    EXPECT_EQ(service().del("/api/watchlist/items?symbol=", auth).status, 400);
    // The escapes are well formed, but the bytes FF and FE cannot occur in UTF-8, so the decoded
    // value is refused.
    EXPECT_EQ(service().del("/api/watchlist/items?symbol=%FF%FE", auth).status, 400)
        << "bytes that are not text";
    // None of the refused additions may have left an entry behind.
    EXPECT_EQ(service().get("/api/watchlist/items", auth).json()["items"], json::array());
}

TEST_F(AccountsHttp, HoldingsRoundTripWithServiceAssignedIds) {
    const auto auth = bearer(new_account());
    // Covers the forgiving side of the input: blanks around the symbol and the notes are removed,
    // shares may be a fraction, and a cost of exactly 0 is allowed, while the table of bad records
    // refuses -0.01.
    auto first = service().post("/api/portfolio/holdings",
                                {{"symbol", " nvda "},
                                 {"shares", 2.5},
                                 {"costBasis", 0},
                                 {"purchasedAt", "2024-03-05T00:00:00.000Z"},
                                 {"notes", "  Tax lot A  "}},
                                auth);
    ASSERT_EQ(first.status, 201) << first.body;
    // A time with an offset instead of Z is accepted, and the extra id is ignored rather than
    // refused.
    auto second = service().post("/api/portfolio/holdings",
                                 {{"symbol", "MSFT"},
                                  {"shares", 10},
                                  {"costBasis", 100.25},
                                  {"purchasedAt", "2024-03-06T23:59:59+02:00"},
                                  {"id", 999}},
                                 auth);
    ASSERT_EQ(second.status, 201) << second.body;
    EXPECT_NE(second.json()["id"], 999) << "the id is the service's, not the client's";

    auto list = service().get("/api/portfolio/holdings", auth);
    ASSERT_EQ(list.status, 200);
    const json holdings = list.json()["holdings"];
    // The checks below index into the array, so a wrong count has to end the test here.
    ASSERT_EQ(holdings.size(), 2u);
    // Holdings come back in the order they were added, so index 0 is the first one.
    EXPECT_EQ(holdings[0]["id"], first.json()["id"]);
    EXPECT_EQ(holdings[0]["symbol"], "NVDA");
    EXPECT_EQ(holdings[0]["shares"], 2.5);
    EXPECT_EQ(holdings[0]["costBasis"], 0);
    EXPECT_EQ(holdings[0]["purchasedAt"], "2024-03-05T00:00:00.000Z");
    EXPECT_EQ(holdings[0]["notes"], "Tax lot A");
    EXPECT_EQ(holdings[1]["costBasis"], 100.25);
    // Notes that were not sent are absent from the reply, not null or empty.
    EXPECT_FALSE(holdings[1].contains("notes"));

    // The id is a JSON number, so dump() yields bare digits that fit the query string. A JSON
    // string would come out with its quotes.
    const std::string id = holdings[0]["id"].dump();
    // The first removal gets 200 and the repeat 404. Holdings differ here from watchlist symbols,
    // where a repeated removal still gets 200.
    EXPECT_EQ(service().del("/api/portfolio/holdings?id=" + id, auth).status, 200);
    EXPECT_EQ(service().del("/api/portfolio/holdings?id=" + id, auth).status, 404)
        << "already gone";
    EXPECT_EQ(service().get("/api/portfolio/holdings", auth).json()["holdings"].size(), 1u);
}

TEST_F(AccountsHttp, HoldingsRejectBadRecords) {
    const auto auth = bearer(new_account());
    const json valid = {{"symbol", "AAPL"},
                        {"shares", 1},
                        {"costBasis", 1},
                        {"purchasedAt", "2024-03-05T00:00:00.000Z"}};
    // Returns a copy of the valid record with one field replaced or, for a discarded value, taken
    // out. Because valid itself is not changed, each case differs from an accepted record in a
    // single field.
    auto with = [&](const char* field, json value) {
        json body = valid;
        if (value.is_discarded()) {
            body.erase(field);
        } else {
            body[field] = std::move(value);
        }
        return body;
    };
    // Null cannot serve as the mark for a missing field, since "cost null" sends a real null. A
    // discarded value does not occur in these bodies otherwise, so it can mean "erase".
    const json gone = json(json::value_t::discarded);
    struct Case {
        const char* why;
        json body;
    };
    // 2023 is not a leap year, so its 29 February has the right form but names no day. The note
    // with a NUL gives its length, 5 for l, o, t, NUL and A, as the literal would otherwise be cut
    // at the NUL.
    const Case cases[] = {
        {"zero shares", with("shares", 0)},
        {"negative shares", with("shares", -1)},
        {"shares as text", with("shares", "1")},
        {"shares as a boolean", with("shares", true)},
        {"shares missing", with("shares", gone)},
        {"negative cost", with("costBasis", -0.01)},
        {"cost as text", with("costBasis", "12")},
        {"cost null", with("costBasis", nullptr)},
        {"symbol empty", with("symbol", "  ")},
        {"symbol missing", with("symbol", gone)},
        {"symbol as a number", with("symbol", 1)},
        {"date only", with("purchasedAt", "2024-03-05")},
        {"impossible date", with("purchasedAt", "2023-02-29T00:00:00Z")},
        {"hour 24", with("purchasedAt", "2024-03-05T24:00:00Z")},
        {"not a date", with("purchasedAt", "yesterday")},
        {"date as a number", with("purchasedAt", 1709596800)},
        {"date missing", with("purchasedAt", gone)},
        {"notes too long", with("notes", std::string(501, 'x'))},
        {"notes as a number", with("notes", 3)},
        {"notes with a NUL character", with("notes", std::string("lot\0A", 5))},
        {"notes with an escape character", with("notes", "\x1b[31m")},
    };
    for (const auto& c : cases) {
        auto reply = service().post("/api/portfolio/holdings", c.body, auth);
        EXPECT_EQ(reply.status, 400) << c.why << ": " << reply.body;
        EXPECT_TRUE(reply.json()["error"].is_string()) << c.why;
    }
    // Together with the 501 characters refused above, this pins the limit at exactly 500.
    EXPECT_EQ(service()
                  .post("/api/portfolio/holdings", with("notes", std::string(500, 'x')), auth)
                  .status,
              201)
        << "500 characters is within the bound";
    // An id must be a whole number from its first character to its last, so "12abc" is not read as
    // 12. The long run of nines does not fit into 64 bits and is refused rather than cut down to
    // some other id.
    for (const char* id : {"", "abc", "1.5", "12abc", "99999999999999999999999"}) {
        EXPECT_EQ(service().del(std::string("/api/portfolio/holdings?id=") + id, auth).status, 400)
            << id;
    }
    // A well-formed id that names no holding gets 404, not 400. This relies on the suite creating
    // far fewer holdings than this number.
    EXPECT_EQ(service().del("/api/portfolio/holdings?id=123456", auth).status, 404);
}

TEST_F(AccountsHttp, OneAccountCanNeitherSeeNorChangeAnothersItems) {
    const auto alice = bearer(new_account("alice"));
    const auto bob = bearer(new_account("bob"));
    ASSERT_EQ(service().post("/api/watchlist/items", {{"symbol", "AAPL"}}, alice).status, 200);
    auto holding = service().post("/api/portfolio/holdings",
                                  {{"symbol", "AAPL"},
                                   {"shares", 1},
                                   {"costBasis", 1},
                                   {"purchasedAt", "2024-01-01T00:00:00.000Z"}},
                                  alice);
    ASSERT_EQ(holding.status, 201);
    const std::string id = holding.json()["id"].dump();

    EXPECT_EQ(service().get("/api/watchlist/items", bob).json()["items"], json::array());
    EXPECT_EQ(service().get("/api/portfolio/holdings", bob).json()["holdings"], json::array());
    // This 200 only says that the symbol is not on Bob's own list now. That Alice's entry survived
    // is checked below.
    EXPECT_EQ(service().del("/api/watchlist/items?symbol=AAPL", bob).status, 200);
    EXPECT_EQ(service().del("/api/portfolio/holdings?id=" + id, bob).status, 404)
        << "another account's holding looks like a missing one";

    // Statuses alone cannot show that nothing was removed, so both of Alice's collections are read
    // again with her own token.
    EXPECT_EQ(service().get("/api/watchlist/items", alice).json()["items"].size(), 1u);
    EXPECT_EQ(service().get("/api/portfolio/holdings", alice).json()["holdings"].size(), 1u);
    // Bob's own additions stay his.
    ASSERT_EQ(service().post("/api/watchlist/items", {{"symbol", "TSLA"}}, bob).status, 200);
    EXPECT_EQ(service().get("/api/watchlist/items", alice).json(),
              json::parse(R"({"items":[{"symbol":"AAPL"}]})"));
}

TEST_F(AccountsHttp, NamedListsAreCreatedRenamedOrderedAndDeletedAndTheFirstKeepsItsRoute) {
    const auto auth = bearer(new_account());
    auto lists = service().get("/api/watchlists", auth);
    ASSERT_EQ(lists.status, 200) << lists.body;
    // A new account already owns one list, without any call to create it.
    ASSERT_EQ(lists.json()["lists"].size(), 1u);
    EXPECT_EQ(lists.json()["lists"][0]["name"], "My watchlist");
    const std::string first = lists.json()["lists"][0]["id"].dump();
    // The older route takes no list id; its symbols go to the account's first list, as the
    // comparison below confirms.
    ASSERT_EQ(service().post("/api/watchlist/items", {{"symbol", "msft"}}, auth).status, 200);

    auto created = service().post("/api/watchlists", {{"name", "  Tech  "}}, auth);
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(created.json()["list"]["name"], "Tech");
    const std::string tech = "/api/watchlists/" + created.json()["list"]["id"].dump();
    for (const char* symbol : {"nvda", "amd", "intc"}) {
        ASSERT_EQ(service().post(tech + "/items", {{"symbol", symbol}}, auth).status, 200);
    }
    // Moves INTC in front of NVDA, so nvda, amd, intc becomes INTC, NVDA, AMD. Both symbols are
    // matched whatever their case.
    ASSERT_EQ(
        service().post(tech + "/order", {{"symbol", "intc"}, {"before", "NVDA"}}, auth).status,
        200);
    // A POST to the path of a list renames it. Its id, its items and its place among the lists
    // stay as they were.
    ASSERT_EQ(service().post(tech, {{"name", "Chips"}}, auth).status, 200);
    EXPECT_EQ(service().del(tech + "/items?symbol=amd", auth).status, 200);
    EXPECT_EQ(service().del(tech + "/items?symbol=amd", auth).status, 200) << "gone already";

    // The path prefix "/api/watchlists/" is 16 characters long, so substr(16) leaves just the id.
    // With AMD removed, the second list holds INTC and then NVDA.
    EXPECT_EQ(service().get("/api/watchlists", auth).json()["lists"],
              json::parse(R"([{"id":)" + first +
                          R"(,"name":"My watchlist","items":[{"symbol":"MSFT"}]},{"id":)" +
                          tech.substr(16) +
                          R"(,"name":"Chips","items":[{"symbol":"INTC"},{"symbol":"NVDA"}]}])"));
    EXPECT_EQ(service().get("/api/watchlist/items", auth).json(),
              json::parse(R"({"items":[{"symbol":"MSFT"}]})"))
        << "older clients see the first list";

    EXPECT_EQ(service().del(tech, auth).status, 200);
    // Removing a list twice gives 404, while removing a symbol twice, as above, gives 200.
    EXPECT_EQ(service().del(tech, auth).status, 404);
    EXPECT_EQ(service().post(tech + "/items", {{"symbol", "IBM"}}, auth).status, 404);
    // With the other list deleted this is the only one left. Refusing to delete it keeps a first
    // list in place for the older route to use.
    const auto last = service().del("/api/watchlists/" + first, auth);
    EXPECT_EQ(last.status, 400);
    EXPECT_EQ(last.json()["error"], "An account keeps at least one list");
    EXPECT_EQ(service().get("/api/watchlists", auth).json()["lists"].size(), 1u);
}

TEST_F(AccountsHttp, BadListChangesSayWhyAndLoseNothing) {
    const auto auth = bearer(new_account());
    const auto other = bearer(new_account());
    const std::string first =
        "/api/watchlists/" + service().get("/api/watchlists", auth).json()["lists"][0]["id"].dump();
    ASSERT_EQ(service().post(first + "/items", {{"symbol", "AAPL"}}, auth).status, 200);
    ASSERT_EQ(service().post("/api/watchlists", {{"name", "Tech"}}, auth).status, 200);

    struct Case {
        const char* why;
        std::string path;
        json body;
        long status;
        std::string error;
    };
    // The cases rely on the state set up above: "My watchlist" holding AAPL, and a second list
    // named "Tech". Name errors repeat the name as it was typed, symbol errors show the upper-case
    // form. Adding a listed symbol is an error on this route, whereas /api/watchlist/items accepts
    // it with 200. Another account's list gets the same reply as an id that is no number, so the
    // reply does not reveal that the list exists.
    const Case cases[] = {
        {"empty name", "/api/watchlists", {{"name", "   "}}, 400, "Enter a name for the list"},
        {"no name", "/api/watchlists", json::object(), 400, "Enter a name for the list"},
        {"61 characters",
         "/api/watchlists",
         {{"name", std::string(61, 'x')}},
         400,
         "A list name must be at most 60 characters"},
        {"duplicate in another case",
         "/api/watchlists",
         {{"name", "TECH"}},
         400,
         "A list named \"TECH\" exists already"},
        {"renamed onto another",
         first,
         {{"name", "tech"}},
         400,
         "A list named \"tech\" exists already"},
        {"symbol listed",
         first + "/items",
         {{"symbol", "aapl"}},
         400,
         "AAPL is already in My watchlist"},
        {"bad symbol", first + "/items", {{"symbol", "A B"}}, 400, "Enter a valid symbol"},
        {"move of an unlisted symbol",
         first + "/order",
         {{"symbol", "IBM"}},
         404,
         "IBM is not in My watchlist"},
        {"another account's list", first + "/items", {{"symbol", "IBM"}}, 404, "No such watchlist"},
        {"a list id that is no number",
         "/api/watchlists/x/items",
         {{"symbol", "IBM"}},
         404,
         "No such watchlist"},
    };
    for (const auto& c : cases) {
        // The token is chosen by the text of the case, so changing that text in the table means
        // changing it here too. With the owner's token the request would add IBM and fail the
        // expected 404.
        const auto& who = std::string(c.why) == "another account's list" ? other : auth;
        auto reply = service().post(c.path, c.body, who);
        EXPECT_EQ(reply.status, c.status) << c.why << ": " << reply.body;
        EXPECT_EQ(reply.json().value("error", ""), c.error) << c.why;
    }
    EXPECT_EQ(service().post("/api/watchlists", {{"name", std::string(60, 'x')}}, auth).status, 200)
        << "60 characters is the limit, not past it";
    EXPECT_EQ(service().post("/api/watchlists", {{"name", "Ünïcødé ünder 60 — ok"}}, auth).status,
              200);
    // Four lists exist by now: the first one, "Tech", the one with 60 letters and the one with
    // accents. Numbers 5 to 50 add 46 more and reach the limit of 50.
    for (int i = 5; i <= 50; ++i) {
        ASSERT_EQ(
            service().post("/api/watchlists", {{"name", "L" + std::to_string(i)}}, auth).status,
            200);
    }
    auto too_many = service().post("/api/watchlists", {{"name", "51st"}}, auth);
    EXPECT_EQ(too_many.status, 400);
    EXPECT_EQ(too_many.json()["error"], "At most 50 lists: delete one to make another");

    // After all the refused changes, the first list still has its name and its single item, and
    // the order of the lists is unchanged.
    const auto lists = service().get("/api/watchlists", auth).json()["lists"];
    EXPECT_EQ(lists.size(), 50u);
    EXPECT_EQ(lists[0]["name"], "My watchlist");
    EXPECT_EQ(lists[0]["items"], json::parse(R"([{"symbol":"AAPL"}])"));
    EXPECT_EQ(lists[1]["name"], "Tech");
}

// Two windows of one account, each with its own session, change one list at the same time.
TEST_F(AccountsHttp, TwoClientsOfOneAccountChangingOneListKeepBothSidesItems) {
    // The address is built here instead of by new_account, which returns only a token, because the
    // second session has to sign in with the address.
    const std::string email = "twice" + std::to_string(counter_++) + "@example.com";
    const auto one =
        bearer(service()
                   .post("/api/register", {{"email", email}, {"password", "correct horse"}})
                   .json()["token"]);
    const auto two =
        bearer(service()
                   .post("/api/auth/token", {{"email", email}, {"password", "correct horse"}})
                   .json()["token"]);
    const std::string list =
        "/api/watchlists/" + service().get("/api/watchlists", one).json()["lists"][0]["id"].dump();
    // BOTH is the one entry that both threads move, so their changes meet on the same item.
    ASSERT_EQ(service().post(list + "/items", {{"symbol", "BOTH"}}, one).status, 200);

    std::atomic<int> failures{0};
    // Each round adds a symbol, puts it in front of BOTH, and then moves BOTH to the end by naming
    // no "before". Failures are counted in an atomic because both threads run this at once, and
    // the total is checked after they have ended.
    auto edit = [&](const Headers& auth, const std::string& prefix) {
        for (int i = 0; i < 25; ++i) {
            const std::string symbol = prefix + std::to_string(i);
            if (service().post(list + "/items", {{"symbol", symbol}}, auth).status != 200)
                ++failures;
            if (service()
                    .post(list + "/order", {{"symbol", symbol}, {"before", "BOTH"}}, auth)
                    .status != 200)
                ++failures;
            if (service().post(list + "/order", {{"symbol", "BOTH"}}, auth).status != 200)
                ++failures;
        }
    };
    std::thread a(edit, one, "ONE"), b(edit, two, "TWO");
    // Both joins must come before the result is read and before the test returns, since the
    // threads use failures and list by reference.
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    const auto items = service().get("/api/watchlists", two).json()["lists"][0]["items"];
    std::set<std::string> seen;
    for (const auto& item : items) seen.insert(item["symbol"].get<std::string>());
    // 2 * 25 symbols and BOTH make 51. The array size shows a lost item, and the size of the set
    // shows a duplicate that makes up for a lost one.
    EXPECT_EQ(items.size(), 51u);
    EXPECT_EQ(seen.size(), 51u) << items.dump();
    // Each thread ends by moving BOTH to the end, after its own last addition. Whichever thread
    // finishes last, nothing is added or moved behind BOTH afterwards.
    EXPECT_EQ(items.back()["symbol"], "BOTH") << "both clients moved it last, last of all";
}

TEST_F(AccountsHttp, SyncedAlertsFollowTheAccountAndRefuseBadOnes) {
    const auto auth = bearer(new_account());
    // Unlike a holding, an alert brings its own id from the client, and the service stores it
    // under that id.
    const json alert = {{"id", "0b7e5a4c-1111-4aaa-8bbb-123456789abc"},
                        {"symbol", " aapl "},
                        {"direction", "crossesAbove"},
                        {"price", 150.25},
                        {"createdAt", 1700000000123LL}};
    auto put = service().post("/api/alerts", alert, auth);
    ASSERT_EQ(put.status, 200) << put.body;
    json moved = alert;
    moved["direction"] = "moves";
    moved["price"] = 3;
    // The same call creates and replaces: a known id overwrites the alert, so the list below has
    // one entry with the new direction and price.
    ASSERT_EQ(service().post("/api/alerts", moved, auth).status, 200) << "same id: replaced";
    // The whole document is compared, so an extra field would fail. The price is sent as 3 and
    // expected as 3.0, which the JSON library treats as equal numbers.
    EXPECT_EQ(service().get("/api/alerts", auth).json(),
              json::parse(R"({"alerts":[{"id":"0b7e5a4c-1111-4aaa-8bbb-123456789abc",
                "symbol":"AAPL","direction":"moves","price":3.0,"createdAt":1700000000123}]})"));
    EXPECT_EQ(service().get("/api/alerts", bearer(new_account())).json()["alerts"], json::array());

    struct Case {
        const char* why;
        const char* field;
        json value;
    };
    const Case cases[] = {
        {"no id", "id", nullptr},
        {"an id with a quote", "id", "a'b"},
        {"unknown direction", "direction", "sideways"},
        {"zero price", "price", 0},
        {"price as text", "price", "150"},
        {"fractional time", "createdAt", 1.5},
        {"bad symbol", "symbol", "A B"},
    };
    // Each body is the valid alert with one field overwritten. For "no id" the key stays but holds
    // null, which must be refused as well.
    for (const auto& c : cases) {
        json body = alert;
        body[c.field] = c.value;
        EXPECT_EQ(service().post("/api/alerts", body, auth).status, 400) << c.why;
    }
    EXPECT_EQ(service().del("/api/alerts?id=0b7e5a4c-1111-4aaa-8bbb-123456789abc", auth).status,
              200);
    EXPECT_EQ(service().get("/api/alerts", auth).json()["alerts"], json::array());
    EXPECT_EQ(service().get("/api/alerts").status, 401);
}

TEST_F(AccountsHttp, AccountDataSurvivesARestartOnTheSameDatabase) {
    // The database file lies in the scratch directory of the shared process, but the two processes
    // below are separate from that one and are given this file by --db.
    const std::string db = "sqlite:" + (service().scratch_dir() / "restart.db").string();
    std::string token;
    {
        // The inner block destroys the first process before the second one opens the same file.
        // Only the token, declared outside, lives on.
        ServiceProcess first({"--db", db});
        auto reg =
            first.post("/api/register", {{"email", "stay@example.com"}, {"password", "12345678"}});
        ASSERT_EQ(reg.status, 201);
        token = reg.json()["token"];
        ASSERT_EQ(first.post("/api/watchlist/items", {{"symbol", "IBM"}}, bearer(token)).status,
                  200);
    }
    ServiceProcess second({"--db", db});
    // The token was issued by the first process, so the second can accept it only if sessions are
    // kept in the database and not just in memory.
    EXPECT_EQ(second.get("/api/auth/me", bearer(token)).status, 200);
    EXPECT_EQ(second.get("/api/watchlist/items", bearer(token)).json()["items"][0]["symbol"],
              "IBM");
    // A fresh sign-in shows that the stored password can still be checked after the restart,
    // independently of the old token.
    EXPECT_EQ(
        second.post("/api/auth/token", {{"email", "stay@example.com"}, {"password", "12345678"}})
            .status,
        200);
}

}  // namespace
}  // namespace tarnvale::service::testing
