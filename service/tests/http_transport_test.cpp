// The server's transport rules against the real binary: CORS, errors, limits, slow and
// malformed clients, downloads, start-up flags.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "service_process.hpp"

namespace tarnvale::service::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
int count_of(const std::string& text, std::string_view what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Without a line break find gives npos and the whole text comes back, so an empty or cut-off reply
// shows up as it is in the failed comparison.
std::string status_line(const std::string& raw_reply) {
    return raw_reply.substr(0, raw_reply.find("\r\n"));
}

// One service serves the whole suite, so accounts made in one test are still there in the next.
// Its read timeout of one second keeps the tests of slow clients short.
class TransportHttp : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        service_ =
            std::make_unique<ServiceProcess>(std::vector<std::string>{"--read-timeout", "1"});
    }
    static void TearDownTestSuite() { service_.reset(); }
    // Runs after each test, so a service that died is reported by the test during which it went
    // down.
    void TearDown() override { EXPECT_TRUE(service().running()) << service().error_output(); }
    static ServiceProcess& service() { return *service_; }
    static inline std::unique_ptr<ServiceProcess> service_;
};

TEST_F(TransportHttp, ApiRepliesCarryCorsHeadersAndPreflightsAreAnswered) {
    // Sent without a token, so this is a refusal, and refusals need the CORS headers as much as
    // successes do.
    auto reply = service().get("/api/auth/me");
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");

    auto preflight = service().request("OPTIONS", "/api/watchlist/items", std::nullopt,
                                       {{"origin", "http://localhost:1420"},
                                        {"access-control-request-method", "DELETE"},
                                        {"access-control-request-headers", "authorization"}});
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.header("access-control-allow-origin"), "*");
    // The header is a list, so only the presence of the method is checked, not its place.
    EXPECT_NE(preflight.header("access-control-allow-methods").find("DELETE"), std::string::npos);
    EXPECT_NE(preflight.header("access-control-allow-headers").find("authorization"),
              std::string::npos);
    EXPECT_NE(preflight.header("access-control-allow-headers").find("content-type"),
              std::string::npos);
}

TEST_F(TransportHttp, UnknownRoutesAndWrongMethodsAnswerJsonErrors) {
    struct Case {
        const char* method;
        const char* path;
        long status;
    };
    // An unknown path is 404, while a known path with a method it does not take is 405. That holds
    // for BREW too, which is no standard method.
    const Case cases[] = {
        {"GET", "/api/no-such-thing", 404},
        {"GET", "/api", 404},
        {"GET", "/", 404},
        {"GET", "/index.html", 404},
        {"PUT", "/api/auth/me", 405},
        {"GET", "/api/register", 405},
        {"PATCH", "/api/watchlist/items", 405},
        {"BREW", "/api/portfolio/holdings", 405},
        {"POST", "/downloads/file.deb", 405},
    };
    for (const auto& c : cases) {
        auto reply = service().request(c.method, c.path);
        EXPECT_EQ(reply.status, c.status) << c.method << ' ' << c.path;
        // Comparing the two conditions checks both directions: a 405 must name the allowed
        // methods, and a 404 must not carry the header.
        EXPECT_EQ(reply.status == 405, !reply.header("allow").empty()) << c.method << ' ' << c.path;
        EXPECT_TRUE(reply.json()["error"].is_string())
            << c.method << ' ' << c.path << ": " << reply.body;
    }
    // Compared as a whole string, so adding a method to this route or reordering the list means
    // changing this line.
    EXPECT_EQ(service().request("PUT", "/api/watchlist/items").header("allow"),
              "GET, POST, DELETE");
}

TEST_F(TransportHttp, MalformedJsonBodiesAre400) {
    // These are, in order, no body, a cut-off object, a missing value, valid JSON that is no
    // object (null, an array, a string), text after a complete object, and a string with bytes
    // that cannot occur in UTF-8.
    for (const char* body :
         {"", "{", "{\"email\": }", "null", "[1,2]", "\"text\"", "{\"a\":1} trailing",
          "{\"email\":\"\xff\xfe\",\"password\":\"12345678\"}"}) {
        auto reply = service().request("POST", "/api/register", std::string(body),
                                       {{"content-type", "application/json"}});
        EXPECT_EQ(reply.status, 400) << body;
        EXPECT_TRUE(reply.json()["error"].is_string()) << body;
    }
}

TEST_F(TransportHttp, OversizedBodiesAndHeadersGetTheirStatus) {
    // 2 << 20 is 2 MiB, 2,097,152 bytes, sent with its length known up front.
    auto huge_body = service().request("POST", "/api/register", std::string(2 << 20, 'x'),
                                       {{"content-type", "application/json"}});
    EXPECT_EQ(huge_body.status, 413);
    EXPECT_TRUE(huge_body.json()["error"].is_string());
    EXPECT_EQ(huge_body.header("access-control-allow-origin"), "*")
        << "a page in a browser must be able to read the refusal";

    auto huge_header = service().get("/api/auth/me", {{"x-filler", std::string(64 * 1024, 'h')}});
    EXPECT_EQ(huge_header.status, 431);
    EXPECT_TRUE(huge_header.json()["error"].is_string());

    // A chunked upload has no length up front; the limit still holds as the chunks arrive.
    std::string chunked =
        "POST /api/register HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are in hexadecimal: 2000 is 8192 bytes and must match the string's length, or
    // the request would be malformed and not too large. Forty chunks make 327,680 bytes. The
    // closing chunk of size zero is never sent, so the refusal cannot depend on the body coming to
    // an end.
    for (int i = 0; i < 40; ++i) chunked += "2000\r\n" + std::string(0x2000, 'x') + "\r\n";
    EXPECT_EQ(status_line(service().raw(chunked)), "HTTP/1.1 413 Payload Too Large");
}

TEST_F(TransportHttp, MalformedRequestsAre400AndClosed) {
    // These are a line that is no request line, an unsupported version, a header without a colon,
    // a length that is no number, and a full URL as the target. Each ends in an empty line, so the
    // head is complete and the reply cannot be a timeout.
    const std::string requests[] = {
        "GARBAGE\r\n\r\n",
        "GET /api/auth/me HTTP/9.9\r\n\r\n",
        "GET /api/auth/me HTTP/1.1\r\nBad Header Line\r\n\r\n",
        "POST /api/register HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
        "GET http://elsewhere.example/api/auth/me HTTP/1.1\r\nHost: x\r\n\r\n",
    };
    for (const auto& request : requests) {
        const std::string reply = service().raw(request);
        EXPECT_EQ(status_line(reply), "HTTP/1.1 400 Bad Request") << request;
        EXPECT_NE(reply.find("{\"error\":"), std::string::npos) << request;
    }
}

TEST_F(TransportHttp, SlowClientsAreCutOffWith408AndIdleOnesQuietly) {
    // The service runs with a one-second budget per request; the client waits far longer.
    const auto partial =
        service().exchange("GET /api/auth/me HTTP/1.1\r\nHost: x\r\n", std::chrono::seconds(20));
    // The empty line that ends the head is missing, so the service is still waiting for headers
    // when its second runs out.
    EXPECT_EQ(status_line(partial.text), "HTTP/1.1 408 Request Timeout");
    EXPECT_TRUE(partial.closed) << "the connection must be closed, not left open";

    // Here the head is complete but only 9 of the 100 announced bytes follow, so the time limit
    // has to cover the body as well.
    const auto trickle = service().exchange(
        "POST /api/register HTTP/1.1\r\nHost: x\r\n"
        "Content-Length: 100\r\n\r\n{\"email\":",
        std::chrono::seconds(20));
    EXPECT_EQ(status_line(trickle.text), "HTTP/1.1 408 Request Timeout");
    EXPECT_TRUE(trickle.closed);

    const auto idle = service().exchange("", std::chrono::seconds(20));
    EXPECT_EQ(idle.text, "") << "a connection that never sent anything is closed without a reply";
    EXPECT_TRUE(idle.closed);
    EXPECT_EQ(service().get("/api/auth/me").status, 401) << "the workers are free again";
}

TEST_F(TransportHttp, ClientsThatExpect100ContinueAreToldToGoOn) {
    // Only the head is sent: the service must invite the body, then wait for it.
    const auto waiting = service().exchange(
        "POST /api/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 2000\r\nExpect: 100-continue\r\n\r\n",
        std::chrono::seconds(20));
    EXPECT_EQ(status_line(waiting.text), "HTTP/1.1 100 Continue");
    // The body never comes, so the same connection carries two replies: first the invitation, then
    // the timeout.
    EXPECT_NE(waiting.text.find("408 Request Timeout"), std::string::npos) << waiting.text;

    // A body over the limit is refused before it is invited.
    const std::string too_big = service().raw(
        "POST /api/register HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n"
        "Expect: 100-continue\r\n\r\n");
    // The 100,000,000 bytes are only announced, so the refusal rests on Content-Length alone. As
    // the first status line it also shows that no 100 Continue went out before it.
    EXPECT_EQ(status_line(too_big), "HTTP/1.1 413 Payload Too Large");

    // A client that sends its body without waiting is read on as usual.
    const std::string body = R"({"email":"expect@example.com","password":"12345678"})";
    // The 201 needs an address no other test of this suite registers, since they share the
    // service; a second registration would be a 409.
    const std::string eager = service().raw(
        "POST /api/register HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n" + body);
    EXPECT_EQ(status_line(eager), "HTTP/1.1 100 Continue");
    EXPECT_NE(eager.find("HTTP/1.1 201 Created"), std::string::npos) << eager;
}

TEST_F(TransportHttp, KeepAliveServesSeveralRequestsOnOneConnection) {
    // Both requests go out together, and only the last asks to close. The first must leave the
    // connection open and the second must be read from where the first ended.
    const std::string two =
        "GET /api/auth/me HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /api/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const std::string reply = service().raw(two);
    EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 2) << reply;
    EXPECT_NE(reply.find("401 Unauthorized"), std::string::npos);
    EXPECT_NE(reply.find("404 Not Found"), std::string::npos);
}

class DownloadsHttp : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The process id keeps test programs running at the same time out of each other's folders.
        root_ = fs::temp_directory_path() / ("tarnvale-downloads-" + std::to_string(::getpid()));
        fs::create_directories(root_ / "files" / "linux");
        std::ofstream(root_ / "secret.txt") << "SECRET-OUTSIDE";
        // The length 6 is given because the content has a zero byte; without it the string would
        // end after DEB. Each stream is a temporary that closes at the end of its statement, so
        // the files are complete before the service starts.
        std::ofstream(root_ / "files" / "tarnvale_0.2.0_amd64.deb", std::ios::binary)
            << std::string("DEB\0\x01\x02", 6);
        std::ofstream(root_ / "files" / "linux" / "Tarnvale.AppImage") << "APPIMAGE";
        std::string big(6 << 20, '\0');
        // Fills 6,291,456 bytes with a pattern that drifts against powers of two: byte 1 is 1,
        // byte 100 is 102, and the value wraps to 0 at byte 251, not 256.
        // ServesTheFilesBytesForBytes repeats this formula, so the two must change together.
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
        std::ofstream(root_ / "files" / "big.tar.gz", std::ios::binary) << big;
        // The first link leads out of the served folder and must be refused. The second is
        // relative to its own folder, stays inside and must work.
        fs::create_symlink(root_ / "secret.txt", root_ / "files" / "leak");
        fs::create_symlink("tarnvale_0.2.0_amd64.deb", root_ / "files" / "latest.deb");
        service_ = std::make_unique<ServiceProcess>(
            std::vector<std::string>{"--downloads", (root_ / "files").string()});
    }
    static void TearDownTestSuite() {
        // The service goes first, so that its folder is not removed while it is still being
        // served.
        service_.reset();
        fs::remove_all(root_);
    }
    static inline fs::path root_;
    static inline std::unique_ptr<ServiceProcess> service_;
};

TEST_F(DownloadsHttp, ServesTheFilesBytesForBytes) {
    auto deb = service_->get("/downloads/tarnvale_0.2.0_amd64.deb");
    EXPECT_EQ(deb.status, 200);
    EXPECT_EQ(deb.body, std::string("DEB\0\x01\x02", 6));
    EXPECT_EQ(deb.header("content-type"), "application/vnd.debian.binary-package");
    EXPECT_NE(deb.header("content-disposition").find("tarnvale_0.2.0_amd64.deb"),
              std::string::npos);
    EXPECT_EQ(service_->get("/downloads/linux/Tarnvale.AppImage").body, "APPIMAGE");
    // An encoded slash must lead to the same file as a plain one.
    EXPECT_EQ(service_->get("/downloads/linux%2FTarnvale.AppImage").body, "APPIMAGE");
    EXPECT_EQ(service_->get("/downloads/latest.deb").status, 200)
        << "a link that stays inside is fine";
    auto big = service_->get("/downloads/big.tar.gz");
    EXPECT_EQ(big.header("content-type"), "application/gzip");
    // A cut-off body would still match the pattern as far as it goes, so the length is checked
    // first.
    ASSERT_EQ(big.body.size(), size_t{6 << 20});
    bool same = true;
    for (size_t i = 0; i < big.body.size() && same; ++i)
        same = big.body[i] == static_cast<char>((i * 131) >> 7);
    EXPECT_TRUE(same) << "a file larger than one write arrives whole and in order";
    auto head = service_->request("HEAD", "/downloads/linux/Tarnvale.AppImage");
    EXPECT_EQ(head.status, 200);
    // Eight is the length of APPIMAGE: a HEAD reply announces the size that a GET would send.
    EXPECT_EQ(head.header("content-length"), "8");
}

TEST_F(DownloadsHttp, NoRequestReachesOutsideTheFolder) {
    // The tries cover plain and encoded dots in either case, an encoded slash and backslash, the
    // outward link, folders, absolute paths and a missing file. %252e decodes once to %2e and must
    // not be decoded again. The %00 would cut the name to secret.txt wherever it is handled as a C
    // string.
    const char* attempts[] = {
        "/downloads/../secret.txt",
        "/downloads/linux/../../secret.txt",
        "/downloads/%2e%2e/secret.txt",
        "/downloads/%2E%2E%2Fsecret.txt",
        "/downloads/linux/%2e%2e/%2e%2e/secret.txt",
        "/downloads/.%2e/secret.txt",
        "/downloads/%252e%252e/secret.txt",
        "/downloads/..%5csecret.txt",
        "/downloads/leak",
        "/downloads/",
        "/downloads/linux",
        "/downloads/./",
        "/downloads//etc/passwd",
        "/downloads/%2Fetc%2Fpasswd",
        "/downloads/secret.txt%00.deb",
        "/downloads/nothing-here.deb",
    };
    for (const char* path : attempts) {
        auto reply = service_->get(path);
        // Every try gets the same status as a file that does not exist, so the reply does not tell
        // what lies outside.
        EXPECT_EQ(reply.status, 404) << path;
        EXPECT_EQ(reply.body.find("SECRET"), std::string::npos) << path;
        // This text is usual at the start of /etc/passwd, which two of the tries aim at.
        EXPECT_EQ(reply.body.find("root:"), std::string::npos) << path;
        EXPECT_TRUE(reply.json()["error"].is_string()) << path;
    }
}

TEST_F(DownloadsHttp, HeadRepliesCarryNoBodySoTheConnectionStaysInStep) {
    // After a HEAD a client expects the next status line right behind the headers. Any body bytes
    // sent there would be taken for the start of the next reply.
    const std::string reply = service_->raw(
        "HEAD /downloads/missing.deb HTTP/1.1\r\nHost: x\r\n\r\n"
        "HEAD /downloads/linux/Tarnvale.AppImage HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /api/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(reply), "HTTP/1.1 404 Not Found");
    const size_t second = reply.find("HTTP/1.1 200 OK");
    // The search starts at 1 to pass over the first 404 at position 0 and find the one that
    // answers the GET.
    const size_t third = reply.find("HTTP/1.1 404 Not Found", 1);
    ASSERT_NE(second, std::string::npos) << reply;
    ASSERT_NE(third, std::string::npos) << reply;
    EXPECT_EQ(reply.find("APPIMAGE"), std::string::npos) << reply;
    // Two of the three replies are 404, but the one to HEAD must leave its error text out.
    EXPECT_EQ(count_of(reply, "{\"error\""), 1) << "only the GET has a body: " << reply;
}

TEST(ServiceFlags, RefusesWhatItCannotServeWithAMessage) {
    struct Case {
        const char* why;
        std::vector<std::string> args;
        const char* message_part;
    };
    // Port 0 lets the system pick a free port, so no case can fail because a port is in use. Each
    // message part ties the exit to the flag under test and not to some other failure.
    const Case cases[] = {
        {"upstream base that is no web origin",
         {"--listen", "127.0.0.1:0", "--db", "sqlite::memory:", "--market", "upstream",
          "--upstream-base", "file:///etc"},
         "--upstream-base"},
        {"unknown market", {"--listen", "127.0.0.1:0", "--market", "random"}, "market"},
        {"unknown database", {"--listen", "127.0.0.1:0", "--db", "mysql://x"}, "--db"},
        {"unreachable postgres",
         {"--listen", "127.0.0.1:0", "--db", "postgresql://127.0.0.1:1/none?connect_timeout=2"},
         "PostgreSQL"},
        {"bad listen", {"--listen", "127.0.0.1", "--db", "sqlite::memory:"}, "--listen"},
        {"missing downloads folder",
         {"--listen", "127.0.0.1:0", "--db", "sqlite::memory:", "--downloads",
          "/nonexistent/tarnvale"},
         "downloads"},
        {"zero threads", {"--listen", "127.0.0.1:0", "--threads", "0"}, "threads"},
        {"a trusted proxy that is no address",
         {"--listen", "127.0.0.1:0", "--db", "sqlite::memory:", "--trusted-proxy", "localhost"},
         "--trusted-proxy"},
    };
    for (const auto& c : cases) {
        auto finished = run_service_to_end(c.args);
        EXPECT_NE(finished.exit_code, 0) << c.why;
        // -1 is not zero either, so the check above would accept a service that never stopped;
        // this one tells the two apart.
        EXPECT_NE(finished.exit_code, -1) << c.why << ": it kept running";
        EXPECT_NE(finished.err.find(c.message_part), std::string::npos)
            << c.why << ": " << finished.err;
    }
}

}  // namespace
}  // namespace tarnvale::service::testing
