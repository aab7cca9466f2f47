/*
 * Checks how HttpService keeps cookies, using a real service against a loopback server. The server
 * sets cookies on /login and /landing, and any other path returns the Cookie header it received,
 * so a reply body shows what the service sent. Tests also read cookies.txt in the cache folder, or
 * write it before a service starts. Ending one service and starting another on the same folder
 * plays the part of an application restart.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "http_service.hpp"
#include "loopback_http_server.hpp"
#include "private_file.hpp"
#include "test_support.hpp"

namespace tarnvale {
namespace {

using testing::CannedReply;
using testing::LoopbackHttpServer;
using testing::mode_of;
using testing::ReceivedRequest;
using testing::send_and_wait;
using testing::TempDir;

class CookieJarTest : public ::testing::Test {
  protected:
    CookieJarTest() : server_([](const ReceivedRequest& r) { return answer(r); }) {}

    // Static, so replies depend on the request alone and the server can use it while the fixture
    // is still being built.
    static CannedReply answer(const ReceivedRequest& r) {
        // Cookies set on a redirection count as much as those on the final reply.
        if (r.target == "/login")
            return {302,
                    "Found",
                    {{"Location", "/landing"},
                     {"Set-Cookie", "session=abc123; Max-Age=3600; Path=/; HttpOnly"},
                     {"Set-Cookie", "visit=1; Path=/"}},
                    ""};
        // This cookie has no Path, so it takes the default derived from /landing, which is "/";
        // that is why /echo receives it too.
        if (r.target == "/landing")
            return {200,
                    "OK",
                    {{"Set-Cookie", "theme=dark; Expires=Fri, 01 Jan 2100 00:00:00 GMT"}},
                    ""};
        return {200, "OK", {}, r.value("cookie").value_or("")};
    }

    // Allows every path on the loopback server. Calling it again with the same folder makes a
    // service that has only the jar on disk to start from.
    std::unique_ptr<HttpService> start(const std::filesystem::path& cache_dir) {
        auto scope = UrlScope::create({server_.url("/*")});
        auto created = HttpService::create({scope.value(), cache_dir});
        EXPECT_TRUE(created.ok()) << created.error();
        return created.ok() ? std::move(created.value()) : nullptr;
    }

    std::string cookies_sent(HttpService& service) {
        auto reply = send_and_wait(service, {"GET", server_.url("/echo"), {}, {}});
        EXPECT_TRUE(reply.ok()) << reply.error();
        return reply.ok() ? reply->body.value_or("") : "";
    }

    // An unreadable or absent jar reads as empty text, so a test can poll before the file has been
    // written.
    std::string jar_text() {
        auto text = read_file(cache() / "cookies.txt");
        return text.ok() ? text.value() : "";
    }

    // Two levels below the temporary folder, neither of which exists at first, so the service has
    // to create both.
    std::filesystem::path cache() const { return home_.path() / "cache" / "app.tarnvale.desktop"; }

    TempDir home_;
    LoopbackHttpServer server_;
};

TEST_F(CookieJarTest, PersistentCookiesSurviveARestartSessionCookiesDoNot) {
    {
        // The enclosing block ends this service before the jar is inspected and before the second
        // one loads it.
        auto first = start(cache());
        ASSERT_TRUE(send_and_wait(*first, {"GET", server_.url("/login"), {}, {}}).ok());
        std::string sent = cookies_sent(*first);
        EXPECT_NE(sent.find("session=abc123"), std::string::npos) << sent;
        EXPECT_NE(sent.find("visit=1"), std::string::npos) << sent;
        EXPECT_NE(sent.find("theme=dark"), std::string::npos) << sent;
    }
    // Both created folder levels must be closed to other users, and the jar readable and writable
    // by its owner only, since it holds session values.
    EXPECT_EQ(mode_of(cache()), 0700u);
    EXPECT_EQ(mode_of(cache().parent_path()), 0700u);
    EXPECT_EQ(mode_of(cache() / "cookies.txt"), 0600u);
    std::string jar = jar_text();
    EXPECT_TRUE(jar.starts_with("# Netscape HTTP Cookie File\n")) << jar;
    // HttpOnly cookies are stored with this prefix in the Netscape format. The line looks like a
    // comment but has to be loaded as a cookie.
    EXPECT_NE(jar.find("#HttpOnly_127.0.0.1"), std::string::npos) << jar;
    // visit was set with neither Max-Age nor Expires, which makes it a session cookie.
    EXPECT_EQ(jar.find("visit"), std::string::npos) << "session cookies are not kept: " << jar;

    auto second = start(cache());
    std::string sent = cookies_sent(*second);
    EXPECT_NE(sent.find("session=abc123"), std::string::npos) << sent;
    EXPECT_NE(sent.find("theme=dark"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("visit"), std::string::npos) << sent;
}

TEST_F(CookieJarTest, JarIsWrittenSoonAfterAReplySetsCookies) {
    auto service = start(cache());
    ASSERT_TRUE(send_and_wait(*service, {"GET", server_.url("/login"), {}, {}}).ok());
    // The service is still alive while this polls, so the write cannot be the work of its
    // destructor.
    EXPECT_TRUE(testing::eventually([&] { return jar_text().find("abc123") != std::string::npos; }))
        << "written on a worker without waiting for shutdown";
}

TEST_F(CookieJarTest, ExpiredAndBrokenLinesAreDroppedOnLoad) {
    ASSERT_TRUE(make_private_directory(cache()).ok());
    // The fifth tab-separated field is the expiry in seconds since the epoch: 4102444800 lies far
    // ahead, 1000000000 long past. The last line needs its explicit length of 11 because it begins
    // with a zero byte, which would otherwise end the string at once.
    std::ofstream(cache() / "cookies.txt")
        << "# Netscape HTTP Cookie File\n"
        << "127.0.0.1\tFALSE\t/\tFALSE\t4102444800\tkept\tyes\n"
        << "127.0.0.1\tFALSE\t/\tFALSE\t1000000000\texpired\tno\n"
        << "garbage without tabs\n"
        << std::string("\x00\xff\xfe binary\n", 11);
    auto service = start(cache());
    EXPECT_EQ(cookies_sent(*service), "kept=yes");
    // Ends the service so that the jar read next is the one it leaves behind.
    service.reset();
    EXPECT_EQ(jar_text().find("expired"), std::string::npos) << jar_text();
}

TEST_F(CookieJarTest, SetUpFailsWhenTheCacheDirectoryOrJarCannotBeMade) {
    auto scope = UrlScope::create({server_.url("/*")});
    std::ofstream(home_.path() / "plain-file") << "x";
    auto blocked = HttpService::create({scope.value(), home_.path() / "plain-file" / "cache"});
    ASSERT_FALSE(blocked.ok());
    EXPECT_NE(blocked.error().find("cannot create directory"), std::string::npos)
        << blocked.error();

    // Makes cookies.txt itself a folder. The cache folder is then usable and only opening the jar
    // can fail, which gives the second error text.
    std::filesystem::create_directories(cache() / "cookies.txt");
    auto jar_is_folder = HttpService::create({scope.value(), cache()});
    ASSERT_FALSE(jar_is_folder.ok());
    EXPECT_NE(jar_is_folder.error().find("cannot open the cookie jar"), std::string::npos)
        << jar_is_folder.error();
}

}  // namespace
}  // namespace tarnvale
