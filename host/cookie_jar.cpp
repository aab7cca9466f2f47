/*
 * Keeps cookies in a libcurl share and mirrors those with a future expiry in a text file, so that
 * they last from one run to the next. Opening loads the file into the share and then starts a
 * writer thread. request_write only raises a counter under the mutex; the writer thread reads the
 * share and replaces the file. Closing stops that thread and writes the file once more, so the
 * share must outlive the jar.
 */
#include "cookie_jar.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

#include "handles.hpp"
#include "private_file.hpp"

namespace tarnvale {
namespace {

constexpr std::string_view kJarHeader = "# Netscape HTTP Cookie File\n";

using CurlEasy = Owned<CURL, curl_easy_cleanup>;
using CurlSlist = Owned<curl_slist, curl_slist_free_all>;

// The expiry field (the fifth, tab-separated) of a cookie line; 0 for a session cookie or a line
// without one.
long long expiry_of(std::string_view line) {
    std::size_t field_start = 0;
    // Skips four tabs to reach the expiry: with the fields .example.com, TRUE, /, FALSE,
    // 1900000000, id, x it stops at 1900000000.
    for (int field = 0; field < 4 && field_start != std::string_view::npos; ++field) {
        field_start = line.find('\t', field_start);
        if (field_start != std::string_view::npos) ++field_start;
    }
    if (field_start == std::string_view::npos) return 0;
    std::string_view expiry = line.substr(field_start, line.find('\t', field_start) - field_start);
    return std::atoll(std::string(expiry).c_str());
}

}  // namespace

Result<std::unique_ptr<CookieJar>> CookieJar::open(const std::filesystem::path& cache_dir,
                                                   CURLSH* share) {
    using Opened = Result<std::unique_ptr<CookieJar>>;
    if (Status made = make_private_directory(cache_dir); !made)
        return Opened::failure(made.error());
    std::filesystem::path file = cache_dir / "cookies.txt";
    // Without blocking: a FIFO in its place must not hold start-up (read_file then refuses it).
    int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return Opened::failure("cannot open the cookie jar " + file.string() + ": " +
                               std::strerror(errno));
    ::close(fd);
    std::unique_ptr<CookieJar> jar(new CookieJar(file, share));
    if (auto text = read_file(file)) jar->load(text.value());
    // Started last, so the writer cannot save the share before the file's cookies are in it.
    jar->writer_ = std::thread([jar = jar.get()] { jar->run_writer(); });
    return jar;
}

CookieJar::CookieJar(std::filesystem::path file, CURLSH* share)
    : file_(std::move(file)), share_(share) {}

CookieJar::~CookieJar() { close(); }

void CookieJar::attach(CURL* handle) const {
    curl_easy_setopt(handle, CURLOPT_SHARE, share_);
    curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");
}

void CookieJar::load(std::string_view text) {
    // This handle is temporary: the cookies fed to it land in the share and outlast it.
    CurlEasy loader(curl_easy_init());
    if (!loader) return;
    curl_easy_setopt(loader.get(), CURLOPT_SHARE, share_);
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The #HttpOnly_ prefix marks a cookie that scripts may not read, so such a line is no
        // comment.
        bool comment = line.starts_with("#") && !line.starts_with("#HttpOnly_");
        if (line.empty() || comment) continue;
        curl_easy_setopt(loader.get(), CURLOPT_COOKIELIST, line.c_str());
    }
}

std::string CookieJar::contents() const {
    std::string out(kJarHeader);
    CurlEasy reader(curl_easy_init());
    if (!reader) return out;
    curl_easy_setopt(reader.get(), CURLOPT_SHARE, share_);
    curl_slist* raw = nullptr;
    if (curl_easy_getinfo(reader.get(), CURLINFO_COOKIELIST, &raw) != CURLE_OK) return out;
    CurlSlist cookies(raw);
    std::time_t now = std::time(nullptr);
    for (curl_slist* c = cookies.get(); c; c = c->next) {
        std::string_view line(c->data);
        long long expires = expiry_of(line);
        // At time 1000, expiries 0 and 1000 are dropped and 1001 is kept.
        if (expires <= 0 || expires <= now) continue;
        out.append(line).push_back('\n');
    }
    return out;
}

void CookieJar::request_write() {
    {
        std::lock_guard lock(mutex_);
        ++requested_;
    }
    wake_.notify_one();
}

void CookieJar::run_writer() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || requested_ > taken_; });
        if (stopping_) return;
        // Takes all requests made so far: if requested_ rises from 1 to 4 during a write, one
        // further write covers them.
        std::uint64_t generation = taken_ = requested_;
        // Released before the file work because the check below locks the same mutex and would
        // deadlock, and so that request_write need not wait for the disk.
        lock.unlock();
        std::string text = contents();
        // A newer request supersedes this write: it is dropped before it replaces the file.
        replace_file_atomically(file_, text, [this, generation] {
            std::lock_guard check(mutex_);
            return stopping_ || requested_ == generation;
        });
        lock.lock();
    }
}

void CookieJar::close() {
    // An explicit close is followed by the destructor's; only the first does the work.
    std::call_once(closed_, [this] {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        // Joined before the last write, so that the two threads never replace the file at once.
        if (writer_.joinable()) writer_.join();
        replace_file_atomically(file_, contents());
    });
}

}  // namespace tarnvale
