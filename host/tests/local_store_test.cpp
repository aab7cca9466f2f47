/*
 * Checks the key-value store that keeps the page's data in one JSON file: what a change does to
 * the copy in memory, when it reaches the disk, and what survives killed writers, broken files,
 * held locks and other processes. A change shows in contents() at once; set and remove return
 * after the write, while the queue_ calls leave it to a writer thread and report through a
 * callback, with flush() waiting for them. Most tests then open a second store on the same folder
 * to see what is really on disk. Where a hang, a kill or a true race is the point, a helper
 * program does the writing in its own process.
 */
#include "local_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "private_file.hpp"
#include "test_support.hpp"

// Handed to posix_spawn, so the helper program inherits the test's changed environment, the dead
// session bus address included.
extern char** environ;

namespace tarnvale {
namespace {

using testing::mode_of;
using testing::ScopedEnv;
using testing::TempDir;

// Sorted because a directory is listed in no fixed order. Tests rely on it: "store.json" comes
// first, then "store.json.broken-...", then "store.json.lock", so index 1 is the file set aside.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// No secret store answers here (the session bus address leads nowhere), so the token takes the
// file fallback.
class LocalStoreTest : public ::testing::Test {
  protected:
    // Gives a new store that reads the disk afresh, also while another one is open on the same
    // folder. On failure the test is marked failed and the result is null.
    std::unique_ptr<LocalStore> open() {
        auto store = LocalStore::open(dir(), "app.tarnvale.desktop");
        EXPECT_TRUE(store.ok()) << store.error();
        return store.ok() ? std::move(store.value()) : nullptr;
    }
    std::filesystem::path dir() const { return home_.path() / "data" / "app.tarnvale.desktop"; }
    std::filesystem::path file() const { return dir() / "store.json"; }
    // A failed read comes back as a marker with its reason, so a failing comparison prints why
    // there was no text.
    std::string file_text() const {
        auto text = read_file(file());
        return text.ok() ? text.value() : "<unreadable: " + text.error() + ">";
    }

    // A member rather than a local in each test, so the address is already replaced when the test
    // body opens its first store and stays so for the stores and helper processes after it.
    ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarnvale-test-bus"};
    TempDir home_;
};

TEST_F(LocalStoreTest, ChangesPersistAtOnceAndReloadExactly) {
    const std::string settings = "{\"apiBase\":\"http://localhost:3000\",\"refreshSeconds\":60}";
    const std::string alerts = "[{\"symbol\":\"NVDA\",\"note\":\"caf\xC3\xA9 \\\"q\\\" \\u2014\"}]";
    {
        auto store = open();
        EXPECT_TRUE(store->contents().empty());
        ASSERT_TRUE(store->set("tarnvale:settings", settings).ok());
        ASSERT_TRUE(store->set("tarnvale:watchlist", "[\"AAPL\"]").ok());
        ASSERT_TRUE(store->set("tarnvale:alerts", alerts).ok());
        ASSERT_TRUE(store->set("tarnvale:token", "tok-123").ok());
        ASSERT_TRUE(store->set("tarnvale:watchlist", "[\"AAPL\",\"NVDA\"]").ok());
        ASSERT_TRUE(store->remove("tarnvale:alerts").ok());
        // Removing a key that was never set counts as success, so callers need not look first.
        ASSERT_TRUE(store->remove("tarnvale:never-set").ok());
        // Persisted with every call, not when the store goes away.
        EXPECT_NE(file_text().find("NVDA"), std::string::npos);
        EXPECT_EQ(file_text().find("tarnvale:alerts"), std::string::npos);
    }
    const StoreContents expected = {{"tarnvale:settings", settings},
                                    {"tarnvale:token", "tok-123"},
                                    {"tarnvale:watchlist", "[\"AAPL\",\"NVDA\"]"}};
    // The first store went away with its block, so these contents can come only from the disk.
    EXPECT_EQ(open()->contents(), expected);
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"store.json", "store.json.lock"}))
        << "no temporary files left";
    EXPECT_EQ(mode_of(dir() / "store.json.lock"), 0600u);
}

TEST_F(LocalStoreTest, QueuedChangesShowAtOnceAndPersistInOrderOnTheWriter) {
    auto store = open();
    std::promise<void> release;
    // A shared future can be waited on from the writer's callback, and the test thread decides
    // when the writer goes on.
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::thread::id> writer;
    std::vector<std::string> persisted;
    std::mutex persisted_mutex;
    auto note = [&](std::string what) {
        // The label is copied into the callback because it is a parameter that is gone by the time
        // the writer calls. The list and its mutex are captured by reference and therefore have to
        // outlive the flush.
        return [&, what](Status stored) {
            EXPECT_TRUE(stored.ok()) << what << ": " << stored.error();
            std::lock_guard lock(persisted_mutex);
            persisted.push_back(what);
        };
    };

    // The first change holds the writer, as a slow disk or secret store would.
    store->queue_set("tarnvale:watchlist", "[\"A\"]", [&](Status stored) {
        EXPECT_TRUE(stored.ok()) << stored.error();
        writer.set_value(std::this_thread::get_id());
        released.wait();
    });
    // Blocks until the first change is written and its callback runs, and shows that this happens
    // on another thread. From here the writer is parked, so the next four calls can only queue.
    EXPECT_NE(writer.get_future().get(), std::this_thread::get_id());
    store->queue_set("tarnvale:alerts", "[1]", note("alerts"));
    store->queue_set("tarnvale:watchlist", "[\"A\",\"B\"]", note("watchlist"));
    store->queue_remove("tarnvale:alerts", note("alerts removed"));
    store->queue_set("tarnvale:token", "tok-1", note("token"));
    // The caller was not held up, and the copy the page is seeded with is already current.
    const StoreContents expected = {{"tarnvale:token", "tok-1"},
                                    {"tarnvale:watchlist", "[\"A\",\"B\"]"}};
    EXPECT_EQ(store->contents(), expected);

    release.set_value();
    store->flush();
    // Every change gets its own answer in the order of the calls, even the setting of "alerts"
    // that a later removal in the same queue undoes.
    EXPECT_EQ(persisted,
              (std::vector<std::string>{"alerts", "watchlist", "alerts removed", "token"}));
    EXPECT_EQ(open()->contents(), expected);
}

// Counts the store's writes as they happen: each creates a temporary of its own (store.json. and
// six characters), whose distinct names inotify never merges into one event.
class WriteCounter {
  public:
    // The folder has to exist before it can be watched, so the counter is made after the store is
    // opened. IN_NONBLOCK lets count() stop when no events are left instead of waiting for more.
    explicit WriteCounter(const std::filesystem::path& dir)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
    }
    ~WriteCounter() { ::close(fd_); }
    int count() {
        // Events are read through a pointer cast, so the buffer takes the alignment of the event
        // struct.
        alignas(inotify_event) char buffer[65536];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            // One read can return several events of different sizes. Each is a header followed by
            // len bytes of name padded with NULs, so the step adds both, while the string view
            // ends at the first NUL.
            for (char* at = buffer; at < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                std::string_view name(event->name);
                // "store.json." has 11 characters, and six more make 17. The lock file
                // "store.json.lock" has 15 and is not counted.
                if (name.starts_with("store.json.") && name.size() == 17) ++count_;
                at += sizeof(inotify_event) + event->len;
            }
        }
        // The events are used up by reading them, so the total is kept in the member and grows
        // from call to call.
        return count_;
    }

  private:
    int fd_;
    int count_ = 0;
};

// The page counts places in UTF-16 code units: "é" is one (two bytes here), "😀" two (four bytes).
TEST_F(LocalStoreTest, EditsChangeOnlyTheirPlacesAndRefuseAnotherText) {
    const std::string key = "tarnvale:alerts";
    const std::string base = "[{\"n\":\"caf\xC3\xA9\"},{\"n\":\"\xF0\x9F\x98\x80\"},{\"n\":\"z\"}]";
    // In UTF-16 code units: the first record at 1, the emoji at 20 and 21, the last record at 25,
    // 35 in all.
    const std::size_t length = 35;
    // Places refer to the text before the edits. Inserting at 22 means byte 25 here: the two-byte
    // letter adds one byte and the emoji two. The refused rows each break one rule: the length,
    // the text to be removed, a place between the halves of a pair, ascending order, and the end
    // of the text.
    struct Case {
        const char* name;
        std::size_t length;
        std::vector<TextEdit> edits;
        std::optional<std::string> stored;  // none: refused, the text stays as it was
    } cases[] = {
        {"two records replaced",
         length,
         {{1, "{\"n\":\"caf\xC3\xA9\"}", "{\"n\":1}"},
          {25, "{\"n\":\"z\"}", "{\"n\":\"\xC3\xBC\"}"}},
         "[{\"n\":1},{\"n\":\"\xF0\x9F\x98\x80\"},{\"n\":\"\xC3\xBC\"}]"},
        {"an insertion after the four-byte letter",
         length,
         {{22, "", "!"}},
         "[{\"n\":\"caf\xC3\xA9\"},{\"n\":\"\xF0\x9F\x98\x80!\"},{\"n\":\"z\"}]"},
        {"no edits at all", length, {}, base},
        {"a length that is not the text's", length + 1, {{1, "{", "{"}}, std::nullopt},
        {"a removed text not at its place", length, {{2, "{", "["}}, std::nullopt},
        {"a place inside a surrogate pair", length, {{21, "", "!"}}, std::nullopt},
        {"edits out of order", length, {{25, "{", "{"}, {1, "{", "{"}}, std::nullopt},
        {"a place past the end", length, {{length + 1, "", "!"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        // Each row opens the store and writes the base text again, so the result of an earlier row
        // does not matter.
        auto store = open();
        ASSERT_TRUE(store->set(key, base).ok());
        std::promise<Status> persisted;
        // Two answers are involved: the returned Status tells at once whether the edits fit the
        // copy in memory, and the callback tells later whether the result was written.
        Status queued = store->queue_edit(key, c.length, c.edits,
                                          [&](Status stored) { persisted.set_value(stored); });
        std::string expected = c.stored.value_or(base);
        EXPECT_EQ(queued.ok(), c.stored.has_value()) << c.name;
        EXPECT_EQ(store->contents().at(key), expected) << c.name;
        // The callback is awaited only for accepted edits; waiting after a refusal could block the
        // test for good.
        if (queued.ok()) {
            EXPECT_TRUE(persisted.get_future().get().ok()) << c.name;
            EXPECT_EQ(open()->contents().at(key), expected) << c.name << ": on disk";
        }
    }
    auto store = open();
    // A key that is not there is not taken for an empty text, even with length 0 and no edits.
    EXPECT_FALSE(store->queue_edit("tarnvale:missing", 0, {}, {}).ok());
    ASSERT_TRUE(store->set("tarnvale:token", "tok").ok());
    // Length and removed text both fit "tok", so it is the key alone that causes the refusal.
    EXPECT_FALSE(store->queue_edit("tarnvale:token", 3, {{0, "t", "T"}}, {}).ok())
        << "the token lives in the secret store, never edited";
}

TEST_F(LocalStoreTest, ChangesQueuedDuringAWriteShareTheNextWrite) {
    auto store = open();
    WriteCounter writes(dir());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<Status> answers;
    std::mutex answers_mutex;
    auto note = [&](Status stored) {
        std::lock_guard lock(answers_mutex);
        answers.push_back(stored);
    };
    // The writer thread waits in the first change's answer while the burst is queued behind it.
    store->queue_set("tarnvale:first", "1", [&](Status stored) {
        note(stored);
        released.wait();
    });
    // About 100 kB for each of 20 keys makes roughly 2 MB per write, so writing once per change
    // would be costly as well as visible in the count.
    const std::string big(100'000, 'v');
    // The 200 changes go round 20 keys, so key19 is set last with i = 199. Earlier values of a key
    // may be skipped on disk, but each change still gets its answer.
    for (int i = 0; i < 200; ++i)
        store->queue_set("tarnvale:key" + std::to_string(i % 20), big + std::to_string(i), note);
    store->queue_remove("tarnvale:key0", note);
    release.set_value();
    store->flush();

    // The first change's write may already carry part of the burst, or all of it.
    int replaced = writes.count();
    EXPECT_GE(replaced, 1);
    EXPECT_LE(replaced, 2) << "one write for the first change, one for the whole burst";
    // One first change, 200 in the burst and one removal make 202. The list is read without its
    // mutex because the flush has ended the callbacks.
    ASSERT_EQ(answers.size(), 202u);
    for (const Status& stored : answers) EXPECT_TRUE(stored.ok());
    auto reopened = open()->contents();
    EXPECT_EQ(reopened.count("tarnvale:key0"), 0u);
    EXPECT_EQ(reopened.at("tarnvale:key19"), big + "199");
    EXPECT_EQ(reopened.at("tarnvale:first"), "1");
}

TEST_F(LocalStoreTest, QueuedChangesReachTheDiskBeforeTheStoreGoesAway) {
    {
        // There is no flush here: the store's destructor has to write what is still queued. An
        // empty callback is allowed for callers that do not need the answer.
        auto store = open();
        for (int i = 0; i < 50; ++i)
            store->queue_set("tarnvale:watchlist", "[" + std::to_string(i) + "]", {});
        store->queue_remove("tarnvale:settings", {});
    }
    EXPECT_EQ(open()->contents(), (StoreContents{{"tarnvale:watchlist", "[49]"}}));
}

TEST_F(LocalStoreTest, ReadsTheFileTheRunScriptSeeds) {
    // The folder is made by hand because a file stream does not create one. The stream below is a
    // temporary that closes at the end of its statement, so the text is on disk before the store
    // opens.
    ASSERT_TRUE(make_private_directory(dir()).ok());
    std::ofstream(file())
        << R"({"tarnvale:settings": "{\"apiBase\":\"http://localhost:3000\",\"refreshSeconds\":60}"})";
    EXPECT_EQ(open()->contents().at("tarnvale:settings"),
              "{\"apiBase\":\"http://localhost:3000\",\"refreshSeconds\":60}");
}

TEST_F(LocalStoreTest, BrokenFileReadsAsEmptyAndIsKeptAsideNotOverwritten) {
    // In order: JSON cut off half way, a list instead of an object, a value that is not a string,
    // null, an empty file, and bytes that are not text. The last needs its length of 10 because of
    // the NUL inside.
    for (const std::string& broken :
         {std::string("{\"tarnvale:settings\": \"{\\\"api"), std::string("[]"),
          std::string("{\"tarnvale:settings\": 5}"), std::string("null"), std::string(""),
          std::string("\xff\xfe\x00garbage", 10)}) {
        std::filesystem::remove_all(dir());
        ASSERT_TRUE(make_private_directory(dir()).ok());
        std::ofstream(file(), std::ios::binary) << broken;

        auto store = open();
        EXPECT_TRUE(store->contents().empty());
        EXPECT_EQ(file_text(), broken) << "opening alone changes nothing";

        // The first change does both things: it moves the broken file aside under a new name and
        // writes a store holding just this key.
        ASSERT_TRUE(store->set("tarnvale:watchlist", "[]").ok());
        EXPECT_EQ(file_text(), "{\"tarnvale:watchlist\":\"[]\"}");
        auto names = names_in(dir());
        ASSERT_EQ(names.size(), 3u) << "the store, the broken file and the write lock";
        ASSERT_TRUE(names[1].starts_with("store.json.broken-")) << names[1];
        EXPECT_EQ(read_file(dir() / names[1]).value(), broken);
    }
}

TEST_F(LocalStoreTest, WriteThatDiesHalfWayLeavesTheOldFile) {
    auto store = open();
    ASSERT_TRUE(store->set("tarnvale:watchlist", "[\"OLD\"]").ok());
    const std::string big(4 << 20, 'x');

    // The child may write no more than 1 MiB: the kernel kills it with SIGXFSZ in the middle of
    // writing the new contents.
    pid_t killed = ::fork();
    ASSERT_GE(killed, 0);
    // The child works on its own copy of the store, and its limit does not touch the parent. It
    // leaves through _exit, which runs no destructors; a normal end could remove the temporary
    // folder that the parent still needs.
    if (killed == 0) {
        rlimit limit{1 << 20, 1 << 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        (void)store->set("tarnvale:watchlist", big);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    // Death by this very signal proves that the limit was hit during the write. An exit with 0
    // would mean that set had returned.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
    EXPECT_EQ(open()->contents().at("tarnvale:watchlist"), "[\"OLD\"]");

    // The same limit with the signal ignored: the write fails, reports it and cleans up.
    pid_t failing = ::fork();
    ASSERT_GE(failing, 0);
    if (failing == 0) {
        // With the signal ignored, a write past the limit returns an error instead of ending the
        // process, so set gets the chance to report it.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1 << 20, 1 << 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(store->set("tarnvale:watchlist", big).ok() ? 1 : 0);
    }
    ASSERT_EQ(::waitpid(failing, &status, 0), failing);
    // The child turns the result round: it exits with 0 when set failed, as it should here, and
    // with 1 when set claimed success.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the failure is reported";
    EXPECT_EQ(open()->contents().at("tarnvale:watchlist"), "[\"OLD\"]");

    // The parent's own store still works after both children, and the same 4 MiB now fit because
    // no limit applies to this process.
    ASSERT_TRUE(store->set("tarnvale:watchlist", big).ok());
    EXPECT_EQ(open()->contents().at("tarnvale:watchlist"), big);
}

// The real writer in a process of its own, with its standard input and output at hand.
class WriterProcess {
  public:
    // Its standard error goes to `errors` when one is named.
    WriterProcess(const std::filesystem::path& dir, std::vector<std::string> arguments,
                  const std::filesystem::path& errors = {}) {
        int out[2];
        int in[2];
        // Both pipes are close-on-exec so the child does not inherit the parent's ends. The copies
        // that dup2 places on standard input and output lack that flag and stay open. If a pipe
        // cannot be made, pid_ stays at -1.
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        if (!errors.empty())
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The program comes first, then the store folder, then the mode and its values. The
        // pointers for argv are taken after this insert, because inserting moves the strings.
        arguments.insert(arguments.begin(), {TARNVALE_STORE_WRITER, dir.string()});
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        // posix_spawn returns an error number instead of setting errno. With pid_ at -1 the other
        // methods have no process to signal or wait for.
        if (::posix_spawn(&pid_, TARNVALE_STORE_WRITER, &actions, nullptr, argv.data(), environ) !=
            0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(in[0]);
        // The parent has closed the child's ends by now. If it kept the writing end of the output
        // pipe, line() would never see the end of the output after the child is gone.
        out_ = out[0];
        in_ = in[1];
    }
    WriterProcess(const std::filesystem::path& dir, const char* mode,
                  const std::filesystem::path& errors = {})
        : WriterProcess(dir, std::vector<std::string>{mode}, errors) {}
    // A helper that is still running is killed and then waited for, so a test that stops early
    // leaves neither a process nor a zombie behind.
    ~WriterProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (out_ >= 0) ::close(out_);
        if (in_ >= 0) ::close(in_);
    }

    void say(std::string_view line) {
        std::string text = std::string(line) + "\n";
        EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The process id and the pipe ends have one owner; a copy would kill, wait and close a second
    // time.
    WriterProcess(const WriterProcess&) = delete;
    WriterProcess& operator=(const WriterProcess&) = delete;

    // The first line it prints.
    std::string line() {
        // Reading byte by byte takes nothing beyond the newline, so the next call gets the next
        // line. At the end of the output it returns what it has, which may be an empty string.
        std::string text;
        char c;
        while (::read(out_, &c, 1) == 1 && c != '\n') text.push_back(c);
        return text;
    }
    // The exit status as waitpid gives it.
    int wait() {
        int status = 0;
        // The id is cleared as the process is reaped, so a later kill cannot hit another process
        // that was given the same number. Only the first call gives the real status; after that it
        // returns 0.
        if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), &status, 0);
        return status;
    }
    // Sends the signal but does not reap, so wait() afterwards still reports how the process
    // ended.
    void kill() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }
    // The exit status, or nothing when it is still running at the deadline (it is then killed).
    std::optional<int> wait_with_deadline() {
        int status = 0;
        // WNOHANG makes each try return at once, with 0 while the process runs and with its id
        // once it has ended. After a timeout pid_ is kept, so the destructor can still kill it.
        bool ended = testing::eventually(
            [&] { return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!ended) return std::nullopt;
        pid_ = -1;
        return status;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
};

std::vector<std::string> store_temporaries(const std::filesystem::path& dir) {
    std::vector<std::string> found;
    for (const std::string& name : names_in(dir))
        if (std::regex_match(name, std::regex(R"(store\.json\.[A-Za-z0-9]{6})")))
            found.push_back(name);
    return found;
}

TEST_F(LocalStoreTest, WritersKilledHalfWayLeaveNoTemporaryPastTheNextOpen) {
    // The seed is fixed, so each run tries the same delays; where a kill lands still depends on
    // the machine.
    std::mt19937 random(20261221);
    std::uniform_int_distribution<int> delay_us(0, 20'000);
    ASSERT_TRUE(open()->set("tarnvale:round", "before").ok());
    // A temporary counts as older than a process that starts this long after it was last written.
    constexpr auto kSettle = std::chrono::milliseconds(100);
    int kills_inside_a_write = 0;
    // Goes on until three kills have left a temporary behind, with 400 rounds as the upper limit
    // for a machine where that seldom happens.
    for (int round = 0; round < 400 && kills_inside_a_write < 3; ++round) {
        WriterProcess writer(dir(), "write");
        ASSERT_EQ(writer.line(), "open");
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        writer.kill();
        int status = writer.wait();
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        std::this_thread::sleep_for(kSettle);
        // Each writer's open removed what the writers before it left.
        std::size_t left = store_temporaries(dir()).size();
        // The open at the start of this round cleared what earlier rounds left, so at most this
        // writer's own temporary can be here. The count is thus 0 or 1 and can be added up as
        // hits.
        ASSERT_LE(left, 1u) << "round " << round;
        kills_inside_a_write += static_cast<int>(left);
    }
    ASSERT_GT(kills_inside_a_write, 0) << "no kill fell inside a write; the loop proves nothing";
    // The loop normally ends on a hit, so one stale temporary is waiting for the opener below to
    // remove.
    ASSERT_EQ(store_temporaries(dir()).size(), 1u) << "the last kill fell inside a write";

    // Not the store's own pattern, or changed after the next process started: kept.
    const std::vector<std::string> others = {"store.json.broken-1700000000", "store.json.ABCDEFG",
                                             "store.json.ABC-EF", "other.json.ABCDEF"};
    // Near misses of the pattern: a file set aside earlier, seven characters instead of six, a
    // dash among the six, and another first part.
    for (const std::string& name : others) std::ofstream(dir() / name) << "x";
    std::ofstream(dir() / "store.json.Newer1") << "a write under way in another process";
    // A time one hour ahead is surely later than the start of the opener, so this file looks like
    // a write still in progress.
    std::filesystem::last_write_time(
        dir() / "store.json.Newer1",
        std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));

    WriterProcess opener(dir(), "open");
    std::string keys = opener.line();
    int status = opener.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(store_temporaries(dir()), std::vector<std::string>{"store.json.Newer1"});
    for (const std::string& name : others)
        EXPECT_TRUE(std::filesystem::exists(dir() / name)) << name;

    // What the killed writers left is a whole store: the last change that reached the disk.
    auto parsed = parse_store(file_text());
    ASSERT_TRUE(parsed.has_value()) << file_text().substr(0, 200);
    // The opener prints how many keys it loaded. The same number from parsing the file here shows
    // that the store took in all of it.
    EXPECT_EQ(keys, std::to_string(parsed->size()));
}

// Unlike file_text this reads any path and gives an empty string when it cannot, which suits
// captured error output and files that were moved.
std::string text_of(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What sits where the store file should be, as a user, a broken disk or another program may leave
// it: none of it may hold up or flood start-up, and none of it is lost.
TEST_F(LocalStoreTest, SpecialFilesInThePlaceOfTheStoreAreSetAsideUnread) {
    // One row says how to put the thing there, how the message should name it, and how to
    // recognise it again. The last check takes a path because it runs twice: in the old place and
    // under the new name.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        const char* reason;
        std::function<bool(const std::filesystem::path&)> is_untouched;
    };
    auto file_type = [](const std::filesystem::path& path) {
        // symlink_status looks at the entry itself, so a link is not mistaken for what it points
        // to.
        return std::filesystem::symlink_status(path).type();
    };
    // 64 MiB are 67,108,864 bytes, and this is one more, the smallest size that must be refused.
    constexpr std::uintmax_t kOversized = (std::uintmax_t{64} << 20) + 1;
    const std::vector<Case> cases = {
        {"a FIFO", [](const auto& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
         "is not a regular file but a FIFO",
         [&](const auto& f) { return file_type(f) == std::filesystem::file_type::fifo; }},
        {"a symbolic link to /dev/zero",
         [](const auto& f) { std::filesystem::create_symlink("/dev/zero", f); },
         "is not a regular file but a character device",
         [](const auto& f) {
             return std::filesystem::is_symlink(f) &&
                    std::filesystem::read_symlink(f) == "/dev/zero";
         }},
        {"a store over 64 MiB",
         [&](const auto& f) {
             std::ofstream(f) << "{\"tarnvale:settings\":\"";
             // The file is stretched to its size instead of being filled by writing, which keeps
             // the row quick.
             std::filesystem::resize_file(f, kOversized);
         },
         "is larger than 64 MiB",
         [&](const auto& f) {
             return file_type(f) == std::filesystem::file_type::regular &&
                    std::filesystem::file_size(f) == kOversized;
         }},
        {"a folder", [](const auto& f) { std::filesystem::create_directory(f); },
         "is not a regular file but a folder",
         [](const auto& f) { return std::filesystem::is_directory(f); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir());
        ASSERT_TRUE(make_private_directory(dir()).ok());
        c.make(file());

        // In a process of its own, so that a start that hangs or reads without end fails here.
        std::filesystem::path errors = home_.path() / "errors";
        WriterProcess starting(dir(), "open", errors);
        // The process has to end by itself before the deadline; opening a FIFO for reading, for
        // one, can block until a writer turns up. What it printed stays in the pipe and is read
        // after its end.
        std::optional<int> status = starting.wait_with_deadline();
        ASSERT_TRUE(status.has_value()) << "the store's open never returned";
        ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
        EXPECT_EQ(starting.line(), "0") << "it starts with an empty store";
        EXPECT_EQ(text_of(errors), "cannot use the local store: " + file().string() + " " +
                                       c.reason +
                                       "; starting with an empty store, the file is "
                                       "kept as " +
                                       file().string() + ".broken-<seconds> at the first change\n");
        EXPECT_TRUE(c.is_untouched(file())) << "opening alone changes nothing";

        // The first change moves it aside as it is and writes a store of its own.
        ASSERT_TRUE(open()->set("tarnvale:watchlist", "[]").ok());
        EXPECT_EQ(file_text(), "{\"tarnvale:watchlist\":\"[]\"}");
        std::vector<std::string> names = names_in(dir());
        // The end of the name is a time in seconds that the test cannot know, so the file is found
        // by its first part.
        auto aside = std::find_if(names.begin(), names.end(), [](const std::string& name) {
            return name.starts_with("store.json.broken-");
        });
        ASSERT_NE(aside, names.end());
        // The same check on the new name shows that the thing was moved: a copy of the link or the
        // FIFO would have had to read it.
        EXPECT_TRUE(c.is_untouched(dir() / *aside));
    }
}

TEST(ReadRegularFile, RefusesWhatIsNotAFileOrGrowsPastTheLimit) {
    testing::TempDir tmp;
    std::filesystem::path small = tmp.path() / "small";
    std::ofstream(small) << "0123456789";
    // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9 in the first row
    // below.
    EXPECT_EQ(read_regular_file(small, 10).value(), "0123456789");
    struct Case {
        std::filesystem::path path;
        std::size_t limit;
        ReadError::Kind kind;
        std::string message;
    };
    // /proc/self/stat calls itself empty and is not: only the read can find it too large.
    for (const Case& c : std::vector<Case>{
             {small, 9, ReadError::Kind::unusable, small.string() + " is larger than 9 bytes"},
             {"/proc/self/stat", 16, ReadError::Kind::unusable,
              "/proc/self/stat is larger than 16 bytes"},
             {"/dev/null", kFileSizeLimit, ReadError::Kind::unusable,
              "/dev/null is not a regular file but a character device"},
             {tmp.path() / "none", kFileSizeLimit, ReadError::Kind::missing,
              "cannot open " + (tmp.path() / "none").string() + ": No such file or directory"},
         }) {
        auto read = read_regular_file(c.path, c.limit);
        ASSERT_FALSE(read.ok()) << c.path;
        // A missing file has a kind of its own, so a caller can tell a first start from a file
        // that is there but cannot be used.
        EXPECT_EQ(read.error().kind, c.kind) << c.path;
        EXPECT_EQ(read.error().message, c.message);
    }
}

// A store folder that is a link leads somewhere else: the store neither tightens nor writes there.
TEST_F(LocalStoreTest, StoreFolderThatIsASymbolicLinkIsRefused) {
    std::filesystem::path elsewhere = home_.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    ::chmod(elsewhere.c_str(), 0755);
    std::filesystem::create_directories(dir().parent_path());
    // One link leads to an existing folder, the other to nothing. The second must not cause its
    // target to be created.
    for (const std::filesystem::path& target : {elsewhere, home_.path() / "missing"}) {
        SCOPED_TRACE(target);
        std::filesystem::remove(dir());
        std::filesystem::create_directory_symlink(target, dir());
        auto store = LocalStore::open(dir(), "app.tarnvale.desktop");
        ASSERT_FALSE(store.ok());
        EXPECT_EQ(store.error(), "the folder " + dir().string() +
                                     " is a symbolic link; refusing to write through it");
        // Still 0755: opening normally sets the store's folder to 0700, and doing so through the
        // link would have changed a folder elsewhere.
        EXPECT_EQ(mode_of(elsewhere), 0755u);
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
        EXPECT_FALSE(std::filesystem::exists(home_.path() / "missing"));
    }

    // A link further up, as a home folder moved to another disk has, is the user's own choice.
    std::filesystem::remove(dir());
    std::filesystem::path data = dir().parent_path();
    // The real folder is moved and a link takes its place, so only the parent of the store's
    // folder is a link now, and the store opens and writes as usual.
    std::filesystem::rename(data, home_.path() / "moved-data");
    std::filesystem::create_directory_symlink(home_.path() / "moved-data", data);
    ASSERT_TRUE(open()->set("tarnvale:watchlist", "[]").ok());
    EXPECT_EQ(text_of(home_.path() / "moved-data" / "app.tarnvale.desktop" / "store.json"),
              "{\"tarnvale:watchlist\":\"[]\"}");
}

// Two stores on one file, as two windows of two processes have: each write applies its change to
// the file as it is, so neither loses what the other wrote, removed or moved.
TEST_F(LocalStoreTest, TwoWritersTakingTurnsNeverLoseEachOthersChanges) {
    auto first = open();
    auto second = open();
    StoreContents expected;
    // The second store was opened before this, so its own copy does not hold the token, while the
    // file does. The end of the test depends on that difference.
    ASSERT_TRUE(first->set("tarnvale:token", "tok-first").ok());
    expected["tarnvale:token"] = "tok-first";
    for (int i = 0; i < 200; ++i) {
        const std::string key = "tarnvale:key" + std::to_string(i);
        const std::string value = "value " + std::to_string(i);
        if (i % 2 == 0) {
            ASSERT_TRUE(first->set(key, value).ok()) << i;
            ASSERT_TRUE(first->set("tarnvale:shared", value).ok()) << i;
        } else {
            // The page's way: queued, then waited for before the other writer's turn.
            second->queue_set(key, value, [i](Status stored) { EXPECT_TRUE(stored.ok()) << i; });
            second->queue_set("tarnvale:shared", value, {});
            second->flush();
        }
        expected[key] = value;
        expected["tarnvale:shared"] = value;
        // Now and then one writer removes what the other wrote just before.
        if (i % 10 == 5) {
            // At i = 5 the second writer removes key4, which the first wrote a turn earlier. This
            // happens 20 times, so 180 numbered keys, the shared key and the token remain, 182 in
            // all.
            const std::string previous = "tarnvale:key" + std::to_string(i - 1);
            ASSERT_TRUE(second->remove(previous).ok());
            expected.erase(previous);
        }
    }
    // A file that cannot be parsed counts as empty here, so the size check fails first with a
    // short message before the whole contents are compared.
    StoreContents on_disk = parse_store(file_text()).value_or(StoreContents{});
    EXPECT_EQ(on_disk.size(), expected.size());
    EXPECT_EQ(on_disk, expected);

    // A writer's copy takes in the other's changes with its next write, keeping its own token.
    ASSERT_TRUE(second->set("tarnvale:last", "second").ok());
    expected["tarnvale:last"] = "second";
    StoreContents seen_by_second = expected;
    // The token is the exception: the second store's copy leaves it out, yet its write keeps the
    // one in the file, as the new open below shows.
    seen_by_second.erase("tarnvale:token");
    EXPECT_EQ(second->contents(), seen_by_second);
    EXPECT_EQ(open()->contents(), expected);
}

// Processes writing at the same moment: without the lock, one's read and rename would fall between
// another's and its changes would be lost.
TEST_F(LocalStoreTest, WritersInProcessesOfTheirOwnWritingAtOnceLoseNothing) {
    constexpr int kEach = 200;
    std::vector<std::unique_ptr<WriterProcess>> writers;
    for (const char* name : {"tarnvale:a", "tarnvale:b", "tarnvale:c"}) {
        writers.push_back(std::make_unique<WriterProcess>(
            dir(), std::vector<std::string>{"keys", name, std::to_string(kEach)}));
        // Each writer has opened its store before any is told to start, so their writes overlap
        // instead of following one another's start-up.
        ASSERT_EQ(writers.back()->line(), "open");
    }
    for (auto& writer : writers) writer->say("go");
    for (auto& writer : writers) EXPECT_EQ(writer->line(), "0") << "no write failed";
    for (auto& writer : writers) {
        std::optional<int> status = writer->wait_with_deadline();
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
    StoreContents on_disk = open()->contents();
    // Three writers with 200 keys each give 600. The size is checked before the loop because
    // looking up a missing key with [] would add it.
    EXPECT_EQ(on_disk.size(), 3u * kEach);
    for (const char* name : {"tarnvale:a", "tarnvale:b", "tarnvale:c"})
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(on_disk[name + std::to_string(i)], std::to_string(i));
}

// A writer that stops while it holds the lock, as a process stopped or hung half way does.
TEST_F(LocalStoreTest, AWriteWaitsForAHeldLockOnlySoLongThenFailsAndIsCarriedLater) {
    auto store = open();
    ASSERT_TRUE(store->set("tarnvale:settings", "{}").ok());
    // flock belongs to an open file description, so a lock taken through this separate open blocks
    // the store even though both are in the same process.
    int held = ::open((dir() / "store.json.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    Status blocked = store->set("tarnvale:watchlist", "[\"AAPL\"]");
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error(), "the store is locked by another process for longer than 5 s (" +
                                   (dir() / "store.json.lock").string() + ")");
    EXPECT_EQ(file_text(), "{\"tarnvale:settings\":\"{}\"}") << "the file is left alone";
    // The change is kept in memory although its write failed, which is what lets a later write
    // carry it.
    EXPECT_EQ(store->contents().at("tarnvale:watchlist"), "[\"AAPL\"]");

    ::close(held);
    ASSERT_TRUE(store->set("tarnvale:alerts", "[]").ok());
    EXPECT_EQ(file_text(),
              "{\"tarnvale:alerts\":\"[]\",\"tarnvale:settings\":\"{}\",\"tarnvale:watchlist\":"
              "\"[\\\"AAPL\\\"]\"}")
        << "the next write carries the change that could not be written";
}

// What this store knew is not lost when the file turns unusable behind it, nor written past the
// size that the next open reads.
TEST_F(LocalStoreTest, AFileThatTurnsUnusableIsSetAsideAndAStoreTooLargeIsRefused) {
    auto store = open();
    ASSERT_TRUE(store->set("tarnvale:settings", "{}").ok());
    std::ofstream(file()) << "{\"tarnvale:settings\": \"{\\\"api";
    // The file no longer parses, so the store moves it aside and writes its own copy, the earlier
    // settings together with the new key.
    ASSERT_TRUE(store->set("tarnvale:watchlist", "[]").ok());
    EXPECT_EQ(file_text(), "{\"tarnvale:settings\":\"{}\",\"tarnvale:watchlist\":\"[]\"}");
    std::vector<std::string> names = names_in(dir());
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(text_of(dir() / names[1]), "{\"tarnvale:settings\": \"{\\\"api");

    // The value alone is as large as the limit, so with its key and the other entries the file
    // would be over it. The refusal comes without touching the file.
    Status too_large = store->set("tarnvale:alerts", std::string(kFileSizeLimit, 'x'));
    ASSERT_FALSE(too_large.ok());
    EXPECT_EQ(too_large.error(), "the store would grow past 64 MiB");
    EXPECT_EQ(file_text(), "{\"tarnvale:settings\":\"{}\",\"tarnvale:watchlist\":\"[]\"}");
    // The key written again within the limit writes again.
    ASSERT_TRUE(store->set("tarnvale:alerts", "[]").ok());
    EXPECT_EQ(open()->contents().at("tarnvale:alerts"), "[]");
}

TEST_F(LocalStoreTest, FoldersFoundWithLooserPermissionsAreMadePrivate) {
    std::filesystem::create_directories(dir());
    ::chmod(home_.path().c_str(), 0755);
    ::chmod((home_.path() / "data").c_str(), 0755);
    ::chmod(dir().c_str(), 0777);
    // The modes above are set with chmod because those of newly made folders depend on the umask.
    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(mode_of(home_.path() / "data"), 0755u) << "a parent is not ours to change";

    std::filesystem::path cache = home_.path() / "cache" / "app.tarnvale.desktop";
    std::filesystem::create_directories(cache);
    ::chmod(cache.c_str(), 0750);
    // No request is made, so the address does not matter; creating the service is enough to make
    // an existing cache folder private.
    auto http = HttpService::create({UrlScope::create({"http://127.0.0.1:1/*"}).value(), cache});
    ASSERT_TRUE(http.ok()) << http.error();
    EXPECT_EQ(mode_of(cache), 0700u);
}

TEST_F(LocalStoreTest, OpenFailsWhenTheFolderCannotBeMade) {
    // A plain file sits where the parent folder belongs, so the store's folder cannot be created
    // below it.
    std::ofstream(home_.path() / "data") << "a file where the folder should be";
    auto store = LocalStore::open(dir(), "app.tarnvale.desktop");
    ASSERT_FALSE(store.ok());
    EXPECT_NE(store.error().find("cannot create directory"), std::string::npos) << store.error();
}

TEST(StoreDirectories, FollowXdgVariablesWithHomeFallbacks) {
    {
        // These two last only for the block, so the fallbacks below are tested without them.
        ScopedEnv data("XDG_DATA_HOME", "/x/data");
        ScopedEnv cache("XDG_CACHE_HOME", "/x/cache");
        EXPECT_EQ(data_directory("app.tarnvale.desktop"), "/x/data/app.tarnvale.desktop");
        EXPECT_EQ(cache_directory("app.tarnvale.desktop"), "/x/cache/app.tarnvale.desktop");
    }
    ScopedEnv home("HOME", "/home/u");
    // An empty variable counts as not set, and the relative path below is ignored as well, so both
    // fall back to folders under HOME.
    ScopedEnv data("XDG_DATA_HOME", "");
    ScopedEnv cache("XDG_CACHE_HOME", "relative/ignored");
    EXPECT_EQ(data_directory("app.tarnvale.desktop"), "/home/u/.local/share/app.tarnvale.desktop");
    EXPECT_EQ(cache_directory("app.tarnvale.desktop"), "/home/u/.cache/app.tarnvale.desktop");
}

}  // namespace
}  // namespace tarnvale
