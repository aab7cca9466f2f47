/*
 * Checks which URLs the opener admits and how it starts a launcher, without touching the real
 * desktop. The launch tests put shell scripts named after launchers into a temporary folder and
 * point PATH at that folder alone, so open_url can start nothing else. A script writes its
 * arguments to a record file, which the test polls for because open_url returns while the script
 * may still be running. Scripts must be installed before open_url is called.
 */
#include "url_opener.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "private_file.hpp"
#include "test_support.hpp"

namespace tarnvale {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(OpenerScope, AdmitsOnlyTheFourGlobsCaseSensitively) {
    const std::pair<const char*, bool> cases[] = {
        {"https://example.com/downloads/tarnvale.deb", true},
        {"http://example.com", true},
        {"https://example.com/a/b?c=d#e", true},
        {"mailto:someone@example.com", true},
        {"tel:+15551234567", true},
        {"https://", true},
        {"HTTPS://example.com/", false},
        {"Mailto:someone@example.com", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/", false},
        {"https:/example.com", false},
        {"tarnvale://localhost/", false},
        {" https://example.com", false},
        {"", false},
    };
    for (const auto& [url, admitted] : cases) EXPECT_EQ(opener_admits(url), admitted) << url;
    EXPECT_FALSE(opener_admits("https://example.com/", "firefox")) << "a named application";
}

TEST(OpenerScope, RefusalNamesTheUrl) {
    auto refused = open_url("file:///etc/passwd");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Not allowed to open url file:///etc/passwd");
    auto named = open_url("https://example.com/", "firefox");
    ASSERT_FALSE(named.ok());
    EXPECT_EQ(named.error(), "Not allowed to open url https://example.com/");
}

// Stand-ins for the desktop's handlers: each records the arguments it was started with.
class OpenerLaunchTest : public ::testing::Test {
  protected:
    void install(const std::string& name) {
        std::filesystem::path script = bin_.path() / name;
        std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > "
                              << record_.string() << ".tmp && /bin/mv " << record_.string()
                              << ".tmp " << record_.string() << "\n";
        ::chmod(script.c_str(), 0755);
    }

    std::string recorded() {
        EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(record_); }));
        auto text = read_file(record_);
        return text.ok() ? text.value() : "";
    }

    // Children of this process that have ended but were not reaped.
    static int zombies() {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            // Entries of /proc without a status file give no lines, so ppid stays -1 and they are
            // not counted.
            std::ifstream status(entry.path() / "status");
            std::string line, state;
            pid_t ppid = -1;
            while (std::getline(status, line)) {
                if (line.starts_with("State:")) state = line;
                if (line.starts_with("PPid:")) ppid = std::stoi(line.substr(5));
            }
            if (ppid == ::getpid() && state.find('Z') != std::string::npos) ++count;
        }
        return count;
    }

    TempDir bin_;
    TempDir out_;
    // Initialised from out_, so it has to stay declared after it.
    std::filesystem::path record_ = out_.path() / "argv";
};

TEST_F(OpenerLaunchTest, StartsXdgOpenWithTheUrlAsOneArgumentAndNoShell) {
    install("xdg-open");
    install("gio");
    ScopedEnv path("PATH", bin_.path().string());
    // A shell would split this at the space and act on $(), the backticks and the semicolon. The
    // script prints one argument per line, so a single line equal to the URL shows that it arrived
    // whole.
    const std::string url = "https://example.com/a b?x=$(touch pwned)&y=`id`;z";
    ASSERT_TRUE(open_url(url).ok());
    EXPECT_EQ(recorded(), url + "\n");
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    // The child is reaped on a detached thread at some later moment, hence the polling.
    EXPECT_TRUE(testing::eventually([] { return zombies() == 0; }));
}

TEST_F(OpenerLaunchTest, FallsBackToTheNextLauncherThatStarts) {
    // With no xdg-open in PATH, the first start fails and gio is next. Its own "open" argument
    // comes before the URL.
    install("gio");
    ScopedEnv path("PATH", bin_.path().string());
    ASSERT_TRUE(open_url("mailto:someone@example.com").ok());
    EXPECT_EQ(recorded(), "open\nmailto:someone@example.com\n");
}

TEST_F(OpenerLaunchTest, FailsWithTheLauncherTextWhenNoneStarts) {
    // The folder is empty, so each launcher fails in turn and the error that remains is that of
    // the last one, wslview.
    ScopedEnv path("PATH", bin_.path().string());
    auto failed = open_url("https://example.com/");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "cannot start wslview: No such file or directory");
}

}  // namespace
}  // namespace tarnvale
