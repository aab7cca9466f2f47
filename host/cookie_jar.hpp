#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "result.hpp"

namespace tarnvale {

// The cookies of every exchange, kept by libcurl in a share that each request attaches, and
// persisted as a Netscape cookie file (cookies.txt, 0600) in the cache folder: loaded when the
// jar opens, written on a thread of its own after replies that set cookies (a newer write
// supersedes an older one still waiting) and once more when it closes. Only persistent cookies
// that have not expired are written.
class CookieJar {
  public:
    // `share` must share CURL_LOCK_DATA_COOKIE and outlive the jar. Fails when the cache folder
    // cannot be made or the jar file cannot be opened; a jar that cannot be read starts empty.
    static Result<std::unique_ptr<CookieJar>> open(const std::filesystem::path& cache_dir,
                                                   CURLSH* share);
    ~CookieJar();
    CookieJar(const CookieJar&) = delete;
    CookieJar& operator=(const CookieJar&) = delete;

    // Switches the cookie engine on for one request; attaching the share alone does not.
    void attach(CURL* handle) const;

    // Asks for the file to be rewritten soon, after an exchange that set cookies.
    void request_write();

    // Stops the writer, writes the file once more and waits for it. Idempotent.
    void close();

  private:
    CookieJar(std::filesystem::path file, CURLSH* share);
    void load(std::string_view text);
    std::string contents() const;
    void run_writer();

    std::filesystem::path file_;
    CURLSH* share_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t requested_ = 0;
    std::uint64_t taken_ = 0;
    bool stopping_ = false;
    std::once_flag closed_;
    std::thread writer_;
};

}  // namespace tarnvale
