/*
 * Drives the command layer between the web page and the host services: JSON commands go in, and
 * the tests check the JSON answers, the failure texts and what was left in the store file or sent
 * over HTTP. The fixture joins real HTTP and store services to a loopback server and a temporary
 * folder. An answer is posted as a job to a queue that the test empties by hand, which is how an
 * answer given on a wrong thread is noticed. The symbol and Base64 tests call plain helper
 * functions and need none of this.
 */
#include "bridge_commands.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "loopback_http_server.hpp"
#include "test_support.hpp"

namespace {

using nlohmann::json;
using tarnvale::BridgeCommands;
using tarnvale::HttpService;
using tarnvale::HttpServiceConfig;
using tarnvale::LocalStore;
using tarnvale::NotificationService;
using tarnvale::Result;
using tarnvale::UrlScope;
using tarnvale::testing::CannedReply;
using tarnvale::testing::eventually;
using tarnvale::testing::LoopbackHttpServer;
using tarnvale::testing::ReceivedRequest;
using tarnvale::testing::TempDir;

// Stands in for the GTK main loop: jobs wait here until the test runs them, so a reply that
// skipped the page's thread shows up as an answer that came too early.
class PageThread {
  public:
    // Jobs may be posted from a service's own thread while the test thread is in run_pending, so
    // the queue is touched only under the mutex.
    void post(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    // Runs one batch and tells whether there was one. The jobs are swapped out under the lock and
    // run after it is released, so a job that posts another one does not deadlock; the new job
    // waits for the next call.
    bool run_pending() {
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard lock(mutex_);
            jobs.swap(jobs_);
        }
        for (auto& job : jobs) job();
        // The local deque is walked but not emptied, so it still tells whether this call ran
        // something.
        return !jobs.empty();
    }

  private:
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
};

// Member order matters here: commands_ is built from the services and posts into page_, and being
// declared last it is destroyed before them.
class BridgeCommandsTest : public testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<LoopbackHttpServer>(
            [this](const ReceivedRequest& request) { return respond(request); });
        std::string origin = "http://127.0.0.1:" + std::to_string(server_->port());
        auto scope = UrlScope::create({origin + "/*"});
        ASSERT_TRUE(scope.ok()) << scope.error();
        auto http = HttpService::create(
            HttpServiceConfig{.scope = scope.value(), .cache_dir = dir_.path() / "cache"});
        ASSERT_TRUE(http.ok()) << http.error();
        http_ = std::move(http.value());
        auto store = LocalStore::open(dir_.path() / "data", "app.tarnvale.test");
        ASSERT_TRUE(store.ok()) << store.error();
        store_ = std::move(store.value());
        commands_ = std::make_unique<BridgeCommands>(
            *http_, notifications_, *store_,
            [this](std::function<void()> job) { page_.post(std::move(job)); });
    }

    // Picks the canned reply by request target: /empty has no body, /mirror sends the request body
    // back, /latin1 has a header byte that is not UTF-8, and other targets get the binary reply at
    // the end.
    CannedReply respond(const ReceivedRequest& request) {
        if (request.target == "/empty") {
            CannedReply empty;
            empty.status = 204;
            empty.reason = "No Content";
            return empty;
        }
        if (request.target == "/mirror")
            return CannedReply{.status = 200, .reason = "OK", .headers = {}, .body = request.body};
        if (request.target == "/latin1") {
            return CannedReply{.status = 200,
                               .reason = "OK",
                               .headers = {{"Content-Disposition", "attachment; filename=caf\xe9"},
                                           {"X-Plain", "ok"}},
                               .body = "x"};
        }
        // The reason phrase is deliberately not the standard one for 201, which shows that the
        // page gets "Created" from the status code and not from the server's words. The body needs
        // its length of 5 spelled out, since it starts with a NUL byte and would otherwise end up
        // empty.
        return CannedReply{.status = 201,
                           .reason = "Whatever",
                           .headers = {{"X-Echo-Length", std::to_string(request.body.size())}},
                           .body = std::string("\x00\xff\x10ok", 5)};
    }

    // Dispatches and returns the answer once it has arrived on the page's thread.
    Result<json> call(const std::string& cmd, const json& args) {
        // Stays empty until the callback has run, which keeps "no answer yet" apart from a failed
        // answer.
        std::optional<Result<json>> answer;
        commands_->dispatch(cmd, args, [&](Result<json> result) { answer.emplace(result); });
        // Waits until a batch has run or the command has answered directly inside dispatch. The
        // first batch need not hold the answer, so the loop below goes on running batches until it
        // comes or none arrives within the time that eventually allows.
        eventually([&] { return page_.run_pending() || answer.has_value(); });
        while (!answer && eventually([&] { return page_.run_pending(); })) {
        }
        EXPECT_TRUE(answer.has_value()) << cmd << " never answered";
        // A command that never answers is reported above and then becomes an ordinary failure, so
        // the caller still has a Result to look at.
        return answer.value_or(Result<json>::failure("no answer"));
    }

    // Parsing with exceptions turned off gives a discarded value for a missing or broken file, so
    // the comparison in the test fails instead of the test being thrown out of its body.
    json store_file() {
        std::ifstream in(dir_.path() / "data" / "store.json");
        return json::parse(in, nullptr, false);
    }

    TempDir dir_;
    PageThread page_;
    std::unique_ptr<LoopbackHttpServer> server_;
    std::unique_ptr<HttpService> http_;
    NotificationService notifications_;
    std::unique_ptr<LocalStore> store_;
    std::unique_ptr<BridgeCommands> commands_;
};

TEST_F(BridgeCommandsTest, RefusesMalformedArgumentsAndUnknownCommands) {
    // Each row breaks one rule: arguments that are no object, a missing field, a wrong type, a
    // header that is not a pair, or an edit of two parts instead of three. The body "abc" is
    // refused because no encoding is named, so it is read as Base64, and three characters are not
    // a whole group of four.
    struct Case {
        const char* cmd;
        json args;
        const char* error;
    } cases[] = {
        {"http.send", json::array(), "invalid arguments for http.send"},
        {"http.send", {{"method", "GET"}}, "invalid arguments for http.send"},
        {"http.send",
         {{"method", "GET"}, {"url", "http://x/"}, {"headers", json::array({"a"})}},
         "invalid arguments for http.send"},
        {"http.send",
         {{"method", "POST"}, {"url", "http://x/"}, {"headers", json::array()}, {"body", "abc"}},
         "invalid arguments for http.send"},
        {"notification.show", {{"title", 5}}, "invalid arguments for notification.show"},
        {"notification.show",
         {{"title", "t"}, {"symbol", 5}},
         "invalid arguments for notification.show"},
        {"opener.open", json::object(), "invalid arguments for opener.open"},
        {"store.set", {{"key", "k"}, {"value", 1}}, "invalid arguments for store.set"},
        {"store.remove", json::object(), "invalid arguments for store.remove"},
        {"store.edit",
         {{"key", "k"}, {"length", -1}, {"edits", json::array()}},
         "invalid arguments for store.edit"},
        {"store.edit",
         {{"key", "k"}, {"length", 3}, {"edits", {{0, "a"}}}},
         "invalid arguments for store.edit"},
        {"fs.read", json::object(), "command fs.read not allowed"},
    };
    for (const Case& c : cases) {
        Result<json> answer = call(c.cmd, c.args);
        ASSERT_FALSE(answer.ok()) << c.cmd << " " << c.args.dump();
        // Only the start of the text is compared, which leaves room for a detail after the
        // command's name.
        EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
    }
    EXPECT_TRUE(server_->requests().empty());
}

// What a notification's "Open" and a later start's argument may name: the page shows the quote of
// whatever it is given, so nothing else (a path, markup, a whole sentence) gets that far.
TEST(SymbolTest, AcceptsTickerSymbolsOnly) {
    // Lower case passes, and so do the marks ^ = - and . in the places shown. The last symbol is
    // 26 letters and 6 digits, 32 characters, the longest length accepted here.
    for (const char* symbol : {"MSFT", "nvda", "^GSPC", "EURUSD=X", "BRK-B", "BRK.B", "GC=F", "A",
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"}) {
        EXPECT_TRUE(tarnvale::is_symbol(symbol)) << symbol;
    }
    // One digit more makes 33 characters and is refused. "--help" shows that a dash cannot lead,
    // although "BRK-B" may contain one, and "MSFT\n" that a trailing newline is not ignored.
    for (const char* text : {"", "MS FT", "../x", "<b>", "MSFT\n", "\xc3\x84PPL", "--help",
                             "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456"}) {
        EXPECT_FALSE(tarnvale::is_symbol(text)) << text;
    }
}

TEST_F(BridgeCommandsTest, AnswersNotificationPermissionAtOnce) {
    EXPECT_EQ(call("notification.isPermissionGranted", json::object()).value(), json(true));
    EXPECT_EQ(call("notification.requestPermission", json::object()).value(), json("granted"));
}

// The file can be read straight after call returns, without a flush, because a store command
// answers after its write.
TEST_F(BridgeCommandsTest, StoreChangesLandInTheFileInOrder) {
    ASSERT_TRUE(call("store.set", {{"key", "tarnvale:settings"}, {"value", "{\"a\":1}"}}).ok());
    ASSERT_TRUE(call("store.set", {{"key", "tarnvale:alerts"}, {"value", "[]"}}).ok());
    ASSERT_TRUE(call("store.set", {{"key", "tarnvale:alerts"}, {"value", "[1]"}}).ok());
    ASSERT_TRUE(call("store.remove", {{"key", "tarnvale:settings"}}).ok());
    EXPECT_EQ(store_file(), (json{{"tarnvale:alerts", "[1]"}}));
    // Places count in the text before the edits. In "[1]" the "1" at 1 becomes {"a":2}, and ",3"
    // goes in at 2, before the old closing bracket, which gives [{"a":2},3].
    ASSERT_TRUE(call("store.edit", {{"key", "tarnvale:alerts"},
                                    {"length", 3},
                                    {"edits", {{1, "1", "{\"a\":2}"}, {2, "", ",3"}}}})
                    .ok());
    EXPECT_EQ(store_file(), (json{{"tarnvale:alerts", "[{\"a\":2},3]"}}));
    // Made against another text than the one stored: refused, for the page to send it whole.
    Result<json> refused =
        call("store.edit", {{"key", "tarnvale:alerts"}, {"length", 3}, {"edits", json::array()}});
    // The stored text is 11 characters long by now, so a length of 3 no longer fits and the
    // command fails even though its list of edits is empty.
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(store_file(), (json{{"tarnvale:alerts", "[{\"a\":2},3]"}}));
}

TEST_F(BridgeCommandsTest, StoreCallsAnswerOnThePageThreadAfterTheirWrite) {
    std::vector<std::optional<Result<json>>> answers(3);
    auto record = [&](std::size_t i) {
        return [&answers, i](Result<json> result) { answers[i].emplace(std::move(result)); };
    };
    commands_->dispatch("store.set", {{"key", "tarnvale:settings"}, {"value", "{}"}}, record(0));
    commands_->dispatch("store.set", {{"key", "tarnvale:alerts"}, {"value", "[2]"}}, record(1));
    commands_->dispatch("store.remove", {{"key", "tarnvale:settings"}}, record(2));
    // The store's copy in memory shows all three changes as soon as they are dispatched, before
    // the test has waited for a write.
    EXPECT_EQ(store_->contents(), (tarnvale::StoreContents{{"tarnvale:alerts", "[2]"}}));

    // After flush the writes are done and their answers posted, but nothing has run them yet. That
    // makes the empty answers below a real check, and one run_pending enough for all three.
    store_->flush();
    EXPECT_EQ(store_file(), (json{{"tarnvale:alerts", "[2]"}}));
    for (const auto& answer : answers) EXPECT_FALSE(answer) << "answered off the page's thread";
    page_.run_pending();
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(answer->ok()) << answer->error();
    }
}

// The refusal repeats the URL as given, so the page can show which link was not opened.
TEST_F(BridgeCommandsTest, OpenerRefusesUrlsOutsideItsScope) {
    Result<json> answer = call("opener.open", {{"url", "file:///etc/passwd"}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Not allowed to open url file:///etc/passwd");
}

TEST_F(BridgeCommandsTest, HttpBodiesTravelAsExactBytesAndReplyOnThePageThread) {
    std::string body("\x00\x01\xfe\xff", 4);
    std::optional<Result<json>> early;
    // The header list is spelled out with json::array because nlohmann turns a braced list of
    // pairs that start with a string into an object: {{"X-Test", "1"}} would become {"X-Test":
    // "1"}.
    commands_->dispatch("http.send",
                        {{"method", "POST"},
                         {"url", server_->url("/echo")},
                         {"headers", json::array({json::array({"X-Test", "1"})})},
                         {"body", tarnvale::base64_encode(body)}},
                        [&](Result<json> result) { early.emplace(result); });
    // Once the server has the request, the reply can arrive at any moment, yet the callback must
    // stay silent until run_pending is called by this thread.
    ASSERT_TRUE(eventually([&] { return server_->requests().size() == 1; }));
    EXPECT_FALSE(early.has_value()) << "answered off the page's thread";
    ASSERT_TRUE(eventually([&] { return page_.run_pending(); }));
    ASSERT_TRUE(early.has_value());
    ASSERT_TRUE(early->ok()) << early->error();

    EXPECT_EQ(server_->requests()[0].body, body);
    EXPECT_EQ(server_->requests()[0].value("x-test"), "1");
    const json& reply = early->value();
    EXPECT_EQ(reply["status"], 201);
    EXPECT_EQ(reply["statusText"], "Created");
    EXPECT_EQ(reply["url"], server_->url("/echo"));
    EXPECT_EQ(reply["bodyEncoding"], "base64") << "bytes that are not UTF-8";
    EXPECT_EQ(tarnvale::base64_decode(reply["body"].get<std::string>()).value(),
              std::string("\x00\xff\x10ok", 5));
    // Header names reach the page in lower case, although the server sent X-Echo-Length. The value
    // 4 is the size of the decoded body, not of its Base64 text.
    EXPECT_NE(std::find(reply["headers"].begin(), reply["headers"].end(),
                        json::array({"x-echo-length", "4"})),
              reply["headers"].end())
        << reply["headers"].dump();
}

// Text travels as itself both ways, so neither side encodes it; a body that is not UTF-8 (GLib
// counts a NUL byte as not text too) comes back as base64. Either way the bytes are exact.
TEST_F(BridgeCommandsTest, HttpTextBodiesTravelWithoutBase64) {
    struct Case {
        std::string bytes;
        const char* encoding;
    };
    const Case cases[] = {
        {"{\"symbol\":\"NVDA\",\"note\":\"caf\xC3\xA9 \\u2014 \xF0\x9F\x93\x88\"}", "text"},
        {"\xEF\xBB\xBF"
         "a leading byte-order mark and \x7f are kept",
         "text"},
        {"", "text"},
        {std::string("NUL \0 inside", 12), "base64"},
        {"caf\xE9 in Latin-1", "base64"},
    };
    for (const Case& c : cases) {
        // No bodyEncoding is given, so the body is taken as Base64. The mirror sends the decoded
        // bytes back, and the encoding of the reply then depends on those bytes alone.
        Result<json> answer = call("http.send", {{"method", "POST"},
                                                 {"url", server_->url("/mirror")},
                                                 {"headers", json::array()},
                                                 {"body", tarnvale::base64_encode(c.bytes)}});
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(server_->requests().back().body, c.bytes);
        const json& reply = answer.value();
        EXPECT_EQ(reply["bodyEncoding"], c.encoding) << c.bytes;
        std::string body = reply["body"].get<std::string>();
        EXPECT_EQ(c.encoding == std::string("text") ? body : tarnvale::base64_decode(body).value(),
                  c.bytes);
        // Rows that come back as text are sent a second time as plain text. That request leaves
        // out the headers too, which is accepted.
        if (c.encoding != std::string("text")) continue;
        Result<json> as_text = call("http.send", {{"method", "POST"},
                                                  {"url", server_->url("/mirror")},
                                                  {"body", c.bytes},
                                                  {"bodyEncoding", "text"}});
        ASSERT_TRUE(as_text.ok()) << as_text.error();
        EXPECT_EQ(server_->requests().back().body, c.bytes) << "a text body is sent as it is";
    }
    Result<json> odd = call("http.send", {{"method", "POST"},
                                          {"url", server_->url("/mirror")},
                                          {"body", "x"},
                                          {"bodyEncoding", "utf-16"}});
    ASSERT_FALSE(odd.ok());
    EXPECT_NE(odd.error().find("bodyEncoding must be text or base64"), std::string::npos)
        << odd.error();
}

// A reply without a body gives null, whereas the empty 200 reply of the mirror gives an empty
// string. A null body in the request is accepted as well.
TEST_F(BridgeCommandsTest, HttpReplyWithoutBodyIsNull) {
    Result<json> answer = call("http.send", {{"method", "GET"},
                                             {"url", server_->url("/empty")},
                                             {"headers", json::array()},
                                             {"body", nullptr}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.value()["status"], 204);
    EXPECT_TRUE(answer.value()["body"].is_null());
}

TEST_F(BridgeCommandsTest, HeaderBytesThatAreNotUtf8StillGiveAWritableReply) {
    Result<json> answer =
        call("http.send",
             {{"method", "GET"}, {"url", server_->url("/latin1")}, {"headers", json::array()}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    std::string text;
    // nlohmann's dump throws on a string that is not UTF-8, so the stray byte has to be replaced
    // before the reply is written. The text is parsed again below to compare what the page would
    // read.
    ASSERT_NO_THROW(text = answer.value().dump()) << "the page's reply is written as JSON";
    const json headers = json::parse(text)["headers"];
    EXPECT_NE(std::find(headers.begin(), headers.end(),
                        json::array({"content-disposition", "attachment; filename=caf\uFFFD"})),
              headers.end())
        << text;
    EXPECT_NE(std::find(headers.begin(), headers.end(), json::array({"x-plain", "ok"})),
              headers.end());
}

TEST_F(BridgeCommandsTest, HttpRefusalsArriveAsFailureTexts) {
    Result<json> outside =
        call("http.send",
             {{"method", "GET"}, {"url", "http://127.0.0.1:1/api"}, {"headers", json::array()}});
    ASSERT_FALSE(outside.ok());
    EXPECT_EQ(outside.error(), "url not allowed on the configured scope: http://127.0.0.1:1/api");

    // This URL is outside the configured scope too, but the answer names the scheme, so the scheme
    // is checked before the scope.
    Result<json> scheme = call(
        "http.send",
        {{"method", "GET"}, {"url", "tarnvale://localhost/api/quote"}, {"headers", json::array()}});
    ASSERT_FALSE(scheme.ok());
    EXPECT_EQ(scheme.error(), "scheme tarnvale not supported");
}

// In "QUI=" the values 16, 20 and 8 give the bits 010000 010100 001000, which are the bytes 0x41
// and 0x42, "AB", and two spare zero bits. Refused are a missing pad, a pad in the middle, two
// padded texts in a row, a space and a trailing newline.
TEST(Base64, DecodesOnlyStrictPaddedBase64) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    } cases[] = {{"", std::string()},         {"QQ==", std::string("A")},
                 {"QUI=", std::string("AB")}, {"AP8=", std::string("\x00\xff", 2)},
                 {"QQ=", std::nullopt},       {"Q=Q=", std::nullopt},
                 {"QQ==QQ==", std::nullopt},  {"Q Q=", std::nullopt},
                 {"QUJD\n", std::nullopt}};
    for (const Case& c : cases) {
        auto decoded = tarnvale::base64_decode(c.text);
        // A row without bytes must be refused, while the empty text is valid and decodes to no
        // bytes.
        if (c.bytes) {
            ASSERT_TRUE(decoded.ok()) << c.text;
            EXPECT_EQ(decoded.value(), *c.bytes) << c.text;
        } else {
            EXPECT_FALSE(decoded.ok()) << c.text;
        }
    }
    EXPECT_EQ(tarnvale::base64_encode(std::string("\x00\xff", 2)), "AP8=");
}

}  // namespace
