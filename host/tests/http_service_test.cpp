/*
 * Drives HttpService end to end against loopback servers. A request goes through send_and_wait,
 * which turns the callback into a returned result, and the server picks its canned reply from the
 * request target. Tests then compare two sides: the reply or error the caller gets, and the
 * requests the server recorded, which show what was really sent or that nothing was. The redirect
 * and connection tests build their own servers and service because they need several origins or
 * kept-open connections.
 */
#include "http_service.hpp"

#include <gtest/gtest.h>

#include <future>

#include "loopback_http_server.hpp"
#include "test_support.hpp"

namespace tarnvale {
namespace {

using testing::CannedReply;
using testing::LoopbackHttpServer;
using testing::ReceivedRequest;
using testing::send_and_wait;
using testing::TempDir;

// A service wired to a loopback server, with the server's origin on the allow-list.
class HttpServiceTest : public ::testing::Test {
  protected:
    HttpServiceTest() : server_([this](const ReceivedRequest& r) { return answer(r); }) {
        // The second pattern is for the proxy test. Its host need not resolve, because the request
        // for it goes to the proxy.
        auto scope = UrlScope::create(
            {"http://127.0.0.1:" + std::to_string(server_.port()) + "/*", "http://service.test/*"});
        EXPECT_TRUE(scope.ok()) << scope.error();
        auto created = HttpService::create({scope.value(), cache_.path() / "cache"});
        EXPECT_TRUE(created.ok()) << created.error();
        service_ = std::move(created.value());
    }

    CannedReply answer(const ReceivedRequest& r) {
        const std::string& t = r.target;
        // The unusual phrase lets a test tell the server's wording from the standard one.
        if (t == "/no-content") return {204, "Nothing Here", {}, ""};
        if (t == "/not-modified") return {304, "Not Modified", {}, ""};
        if (t == "/empty") return {200, "OK", {}, ""};
        if (t == "/hang") {
            CannedReply never;
            never.hang = true;
            return never;
        }
        // /hop/n takes exactly n redirections to land: /hop/2 leads to /hop/1, then to /hop/0,
        // which answers 200.
        if (t.starts_with("/hop/")) {
            int left = std::stoi(t.substr(5));
            if (left == 0) return {200, "OK", {}, "landed"};
            return {302, "Found", {{"Location", "/hop/" + std::to_string(left - 1)}}, ""};
        }
        if (t == "/odd") {
            // The body is labelled gzip without being a valid gzip stream, so a client that
            // decoded it could not return the same bytes. The length of 8 is explicit because of
            // the zero byte inside.
            return {200,
                    "Totally Fine",
                    {{"X-Custom-Header", "a"},
                     {"X-Twice", "1"},
                     {"X-Twice", "2"},
                     {"Content-Encoding", "gzip"},
                     {"Content-Type", "application/octet-stream"}},
                    std::string("\x1f\x8b\x00\xff raw", 8)};
        }
        return {200, "OK", {}, "echo"};
    }

    // For requests expected to succeed. A failure is recorded and an empty reply returned, so the
    // calling test carries on to its own checks.
    HttpReply ok(HttpRequest request) {
        auto reply = send_and_wait(*service_, std::move(request));
        EXPECT_TRUE(reply.ok()) << reply.error();
        return reply.ok() ? reply.value() : HttpReply{};
    }

    // Means the latest request only while a test sends one at a time, and after redirections it is
    // the final hop.
    ReceivedRequest last_received() {
        auto all = server_.requests();
        EXPECT_FALSE(all.empty());
        return all.empty() ? ReceivedRequest{} : all.back();
    }

    std::string url(std::string_view path) { return server_.url(path); }

    TempDir cache_;
    LoopbackHttpServer server_;
    // Declared last and so destroyed first, while the server and the cache folder it uses still
    // exist.
    std::unique_ptr<HttpService> service_;
};

TEST_F(HttpServiceTest, RefusesBeforeSendingWithTheStatedTexts) {
    // Differs from the allowed origin in the port alone.
    std::string other_port = "http://127.0.0.1:" + std::to_string(server_.port() + 1) + "/api/x";
    struct Case {
        HttpRequest request;
        std::string failure;
    };
    const Case cases[] = {
        {{"GET", "tarnvale://localhost/api/quote/AAPL", {}, {}}, "scheme tarnvale not supported"},
        {{"GET", "file:///etc/passwd", {}, {}}, "scheme file not supported"},
        {{"GET", "FTP://127.0.0.1/x", {}, {}}, "scheme ftp not supported"},
        {{"GET", other_port, {}, {}}, "url not allowed on the configured scope: " + other_port},
        {{"GET", "http://localhost:" + std::to_string(server_.port()) + "/", {}, {}},
         "url not allowed on the configured scope: http://localhost:" +
             std::to_string(server_.port()) + "/"},
        {{"GE T", url("/x"), {}, {}}, "invalid HTTP method: GE T"},
        {{"GET", url("/x"), {{"x-a", "1\r\nx-b: 2"}}, {}}, "invalid HTTP header value for x-a"},
        {{"GET", url("/x"), {{"bad name", "1"}}, {}}, "invalid HTTP header name: bad name"},
    };
    for (const Case& c : cases) {
        int callbacks = 0;
        auto reply = send_and_wait(*service_, c.request, &callbacks);
        ASSERT_FALSE(reply.ok()) << c.request.url;
        EXPECT_EQ(reply.error(), c.failure);
        EXPECT_EQ(callbacks, 1);
    }
    // The refusals have to come before any traffic, not merely replace a reply.
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpServiceTest, ReplyCarriesStandardPhraseLowerCaseHeadersAndExactBytes) {
    HttpReply reply = ok({"GET", url("/odd"), {}, {}});
    EXPECT_EQ(reply.status, 200);
    // Derived from the status code; the server sent "Totally Fine".
    EXPECT_EQ(reply.status_text, "OK");
    EXPECT_EQ(reply.url, url("/odd"));
    ASSERT_TRUE(reply.body.has_value());
    EXPECT_EQ(*reply.body, std::string("\x1f\x8b\x00\xff raw", 8)) << "no content decoding";
    // A subset, since the server may add headers of its own. Names and values are matched as
    // pairs, and both x-twice entries must be present separately, not joined.
    HeaderList expected_subset = {
        {"x-custom-header", "a"}, {"x-twice", "1"}, {"x-twice", "2"}, {"content-encoding", "gzip"}};
    for (const auto& header : expected_subset)
        EXPECT_NE(std::find(reply.headers.begin(), reply.headers.end(), header),
                  reply.headers.end())
            << header.first << ": " << header.second;
}

TEST_F(HttpServiceTest, SendsPageHeadersInOrderDropsForbiddenOnesAndAddsItsOwn) {
    // The two X-Dup headers stand apart with forbidden ones between them, so dropping those must
    // not disturb the order of the rest.
    ok({"GET",
        url("/x"),
        {{"Authorization", "Bearer t0ken"},
         {"X-Dup", "1"},
         {"Cookie", "stolen=1"},
         {"Host", "evil.example"},
         {"Origin", "https://evil.example"},
         {"Sec-Fetch-Site", "none"},
         {"Proxy-Authorization", "Basic x"},
         {"X-Dup", "2"},
         {"X-Empty", ""}},
        {}});
    ReceivedRequest got = last_received();
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.value("authorization"), "Bearer t0ken");
    EXPECT_EQ(got.values("x-dup"), (std::vector<std::string>{"1", "2"}));
    // libcurl treats a header with nothing after the colon as a request to remove it, so an empty
    // value needs special handling to be sent at all.
    EXPECT_EQ(got.values("x-empty"), (std::vector<std::string>{""}));
    EXPECT_FALSE(got.value("cookie"));
    EXPECT_FALSE(got.value("sec-fetch-site"));
    EXPECT_FALSE(got.value("proxy-authorization"));
    // Taken from the address, not from the page's Host header.
    EXPECT_EQ(got.value("host"), "127.0.0.1:" + std::to_string(server_.port()));
    // Comparing the full list shows that the page's Origin was replaced and not sent alongside the
    // service's own.
    EXPECT_EQ(got.values("origin"), (std::vector<std::string>{"tarnvale://localhost"}));
    EXPECT_EQ(got.values("user-agent"), (std::vector<std::string>{default_user_agent()}));
    EXPECT_EQ(default_user_agent(), "tarnvale-http/0.2.0");
    EXPECT_FALSE(got.value("accept-encoding")) << "no compression is asked for";
    EXPECT_FALSE(got.value("content-length"));
}

TEST_F(HttpServiceTest, PageUserAgentAndRangeAreHonoured) {
    ok({"GET", url("/x"), {{"User-Agent", "page/1"}, {"Range", "bytes=0-9"}}, {}});
    ReceivedRequest got = last_received();
    EXPECT_EQ(got.values("user-agent"), (std::vector<std::string>{"page/1"}));
    // A byte range refers to the plain content, so a ranged request asks explicitly for an
    // unencoded reply.
    EXPECT_EQ(got.values("accept-encoding"), (std::vector<std::string>{"identity"}));
}

TEST_F(HttpServiceTest, BodiesAndContentLength) {
    struct Case {
        const char* method;
        std::optional<std::string> body;
        // Null means that the header must be absent, which differs from the "0" sent for a POST or
        // PUT without a body.
        const char* content_length;
    };
    // The PATCH body has a zero byte in the middle: a length of 3 shows that it is sent by size
    // and not cut at the zero.
    const Case cases[] = {
        {"POST", std::nullopt, "0"},
        {"PUT", std::nullopt, "0"},
        {"POST", std::string("{\"symbol\":\"NVDA\"}"), "17"},
        {"PATCH", std::string("a\0b", 3), "3"},
        {"DELETE", std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        ok({c.method, url("/x"), {}, c.body});
        ReceivedRequest got = last_received();
        EXPECT_EQ(got.method, c.method);
        EXPECT_EQ(got.body, c.body.value_or(""));
        if (c.content_length)
            EXPECT_EQ(got.values("content-length"), (std::vector<std::string>{c.content_length}))
                << c.method;
        else
            EXPECT_FALSE(got.value("content-length")) << c.method;
        // libcurl labels POST data as a form by default, so the service has to suppress that
        // header.
        EXPECT_FALSE(got.value("content-type")) << c.method << ": none unless the page sets one";
        // libcurl can add Expect: 100-continue to uploads by itself, which would make the exchange
        // wait for an interim reply.
        EXPECT_FALSE(got.value("expect")) << c.method;
    }
}

TEST_F(HttpServiceTest, BodyAbsentOnlyForBodylessStatuses) {
    HttpReply none = ok({"GET", url("/no-content"), {}, {}});
    EXPECT_EQ(none.status, 204);
    EXPECT_EQ(none.status_text, "No Content") << "the server's own phrase is not used";
    EXPECT_FALSE(none.body.has_value());

    EXPECT_FALSE(ok({"GET", url("/not-modified"), {}, {}}).body.has_value());

    HttpReply empty = ok({"GET", url("/empty"), {}, {}});
    EXPECT_EQ(empty.status, 200);
    // A 200 with nothing in it has a body that is an empty string; only statuses that cannot carry
    // one leave it unset.
    ASSERT_TRUE(empty.body.has_value());
    EXPECT_EQ(*empty.body, "");
}

TEST_F(HttpServiceTest, FollowsTenRedirectionsAndRefusesTheEleventh) {
    // Ten redirections lead from /hop/10 to /hop/0, the last number allowed, and the reply reports
    // the final address.
    HttpReply ten = ok({"GET", url("/hop/10"), {}, {}});
    EXPECT_EQ(ten.status, 200);
    EXPECT_EQ(ten.url, url("/hop/0"));
    EXPECT_EQ(ten.body, "landed");

    auto eleven = send_and_wait(*service_, {"GET", url("/hop/11"), {}, {}});
    ASSERT_FALSE(eleven.ok());
    // Matches a fragment only, leaving the rest of the wording free.
    EXPECT_NE(eleven.error().find("redirect"), std::string::npos) << eleven.error();
}

// An admitted origin may redirect anywhere; the page gets nothing from where the allow-list does
// not reach, whichever hop leads there and however the Location is written.
TEST(HttpServiceRedirects, EveryHopPassesTheAllowList) {
    // Kept off the allow-list; its request log is what proves that a refused hop was not
    // contacted.
    LoopbackHttpServer outside([](const ReceivedRequest&) {
        return CannedReply{200, "OK", {}, "outside secret"};
    });
    LoopbackHttpServer partner([](const ReceivedRequest&) {
        return CannedReply{200, "OK", {}, "partner"};
    });
    std::string outside_origin = "127.0.0.1:" + std::to_string(outside.port());
    // The handler refers to outside and partner, so both are declared earlier and outlive this
    // server.
    LoopbackHttpServer origin([&](const ReceivedRequest& r) {
        auto redirect = [](int status, std::string name, std::string to) {
            return CannedReply{status, "Redirect", {{std::move(name), std::move(to)}}, ""};
        };
        const std::string& t = r.target;
        if (t == "/to-outside") return redirect(302, "Location", outside.url("/secret"));
        if (t == "/to-outside-upper") return redirect(301, "LOCATION", outside.url("/secret"));
        // A Location starting with "//" takes its scheme from the current request, so this
        // resolves to the same http address as the other outside rows.
        if (t == "/to-outside-scheme-relative")
            return redirect(307, "Location", "//" + outside_origin + "/secret");
        // The first hop stays on the allowed origin, so checking only the first redirection would
        // miss the second.
        if (t == "/to-outside-later") return redirect(302, "Location", "/to-outside");
        if (t == "/to-file") return redirect(302, "Location", "file:///etc/passwd");
        if (t == "/to-partner") return redirect(308, "Location", partner.url("/p"));
        // A 304 is not a redirection in the usual sense, but its Location is held to the
        // allow-list all the same.
        if (t == "/not-modified") return redirect(304, "Location", outside.url("/secret"));
        return CannedReply{200, "OK", {}, "origin"};
    });
    TempDir cache;
    auto scope = UrlScope::create({origin.url("/*"), partner.url("/*")});
    ASSERT_TRUE(scope.ok()) << scope.error();
    auto service = HttpService::create({scope.value(), cache.path() / "cache"});
    ASSERT_TRUE(service.ok()) << service.error();

    // One text serves all the outside rows because the error names the resolved address, not the
    // Location as written.
    std::string refused = "url not allowed on the configured scope: " + outside.url("/secret");
    struct Case {
        std::string path;
        std::string failure;  // empty: the reply's body is `body`
        std::string body;
    };
    const Case cases[] = {
        {"/to-outside", refused, ""},
        {"/to-outside-upper", refused, ""},
        {"/to-outside-scheme-relative", refused, ""},
        {"/to-outside-later", refused, ""},
        {"/to-file", "url not allowed on the configured scope: file:///etc/passwd", ""},
        {"/to-partner", "", "partner"},
        {"/not-modified", refused, ""},
    };
    for (const Case& c : cases) {
        int callbacks = 0;
        auto reply =
            send_and_wait(*service.value(), {"GET", origin.url(c.path), {}, {}}, &callbacks);
        // A hop refused midway must still complete the request exactly once.
        EXPECT_EQ(callbacks, 1);
        if (c.failure.empty()) {
            ASSERT_TRUE(reply.ok()) << c.path << ": " << reply.error();
            EXPECT_EQ(reply->body.value_or(""), c.body) << c.path;
        } else {
            ASSERT_FALSE(reply.ok()) << c.path << " reached " << reply->url;
            EXPECT_EQ(reply.error(), c.failure) << c.path;
        }
    }
    EXPECT_TRUE(outside.requests().empty()) << "a refused hop is never requested";
}

// Sequential requests, and requests from several workers at once, reuse the connections that
// earlier ones opened instead of opening one each.
TEST(HttpServiceConnections, AreReusedAcrossRequests) {
    // Each reply repeats its own target, so a body handed to the wrong request would show up.
    LoopbackHttpServer server(
        [](const ReceivedRequest& r) {
            return CannedReply{200, "OK", {}, r.target};
        },
        /*keep_alive=*/true);
    TempDir cache;
    auto scope = UrlScope::create({server.url("/*")});
    // The final 4 is the number of workers, on which the connection limit at the end rests.
    auto service = HttpService::create(
        {scope.value(), cache.path() / "cache", "tarnvale://localhost", default_user_agent(), 4});
    ASSERT_TRUE(service.ok()) << service.error();
    for (int i = 0; i < 20; ++i) {
        auto reply =
            send_and_wait(*service.value(), {"GET", server.url("/" + std::to_string(i)), {}, {}});
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_EQ(reply->body, "/" + std::to_string(i));
    }
    // Each request finished before the next began, so one connection could serve all twenty.
    EXPECT_EQ(server.connections(), 1);

    std::vector<std::future<Result<HttpReply>>> replies;
    // The async policy forces real threads; the default may defer each call until get() and run
    // them one by one. The index is captured by value because the loop variable keeps changing.
    for (int i = 0; i < 40; ++i)
        replies.push_back(std::async(std::launch::async, [&, i] {
            return send_and_wait(*service.value(),
                                 {"GET", server.url("/p" + std::to_string(i)), {}, {}});
        }));
    for (int i = 0; i < 40; ++i) {
        auto reply = replies[i].get();
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_EQ(reply->body, "/p" + std::to_string(i)) << "no reply goes to another request";
    }
    // An upper bound, as fewer connections suffice when workers happen to find idle ones: at most
    // 5 for all 60 requests.
    EXPECT_LE(server.connections(), 1 + 4) << "at most one more per worker";
}

TEST_F(HttpServiceTest, TransportFailureCarriesTheClientText) {
    // The address is allowed, so the error has to come from the failed connection and not from the
    // scope check.
    auto scope = UrlScope::create({"http://127.0.0.1:1/*"});
    auto service = HttpService::create({scope.value(), cache_.path() / "other"});
    ASSERT_TRUE(service.ok()) << service.error();
    int callbacks = 0;
    auto reply =
        send_and_wait(*service.value(), {"GET", "http://127.0.0.1:1/x", {}, {}}, &callbacks);
    ASSERT_FALSE(reply.ok());
    // The first letter is left out so that both "Connect" and "connect" match.
    EXPECT_NE(reply.error().find("onnect"), std::string::npos) << reply.error();
    EXPECT_EQ(callbacks, 1);
}

TEST_F(HttpServiceTest, UpperCaseHttpProxyIsHonoured) {
    // libcurl itself reads only the lower-case name for plain http. Blanking it keeps a value from
    // the surrounding environment out of the test.
    testing::ScopedEnv lower("http_proxy", "");
    testing::ScopedEnv upper("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(server_.port()));
    HttpReply reply = ok({"GET", "http://service.test/api/quote/AAPL", {}, {}});
    EXPECT_EQ(reply.body, "echo");
    // A proxy receives the full address as its target, whereas a direct request carries only the
    // path, as /direct does below.
    EXPECT_EQ(last_received().target, "http://service.test/api/quote/AAPL");

    // NO_PROXY still applies to the proxy taken from the upper-case name.
    testing::ScopedEnv dead_proxy("HTTP_PROXY", "http://127.0.0.1:1");
    // With the proxy now pointing at a port that should refuse, the request can succeed only by
    // going straight to the server.
    testing::ScopedEnv bypass("NO_PROXY", "127.0.0.1");
    EXPECT_EQ(ok({"GET", url("/direct"), {}, {}}).body, "echo");
    EXPECT_EQ(last_received().target, "/direct");
}

TEST_F(HttpServiceTest, ShutdownEndsExchangesUnderWayAndLaterSends) {
    // The callback holds references to this promise and the counter, so both must live until the
    // request has completed.
    std::promise<Result<HttpReply>> hung;
    int callbacks = 0;
    service_->send({"GET", url("/hang"), {}, {}}, [&](Result<HttpReply> r) {
        ++callbacks;
        hung.set_value(std::move(r));
    });
    // Waits until the server has the request, so that shutdown meets an exchange under way and not
    // one still queued.
    ASSERT_TRUE(testing::eventually([&] { return !server_.requests().empty(); }));
    service_->shutdown();
    auto reply = hung.get_future().get();
    EXPECT_FALSE(reply.ok());
    // Safe to read here, because the callback counts before it sets the promise and get() has
    // already returned.
    EXPECT_EQ(callbacks, 1);

    // A send after shutdown must still be answered, with an error, or its caller would wait
    // forever.
    auto late = send_and_wait(*service_, {"GET", url("/x"), {}, {}});
    EXPECT_FALSE(late.ok());
}

}  // namespace
}  // namespace tarnvale
