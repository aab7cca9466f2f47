#include "url_opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tarnvale {
namespace {

// An opener scope glob: "*" matches any run of characters, "/" included; everything else, "\"
// too, matches itself exactly.
bool scope_glob_matches(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = ++p;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

class FileActions {
  public:
    FileActions() {
        posix_spawn_file_actions_init(&actions_);
        // The handler gets none of the window's descriptors beyond the standard three.
        posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    const posix_spawn_file_actions_t* get() const { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

// Starts the program and returns 0, or the error that kept it from starting.
int spawn_detached(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    FileActions actions;
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
    if (rc != 0) return rc;
    // The handler may outlive the call by far (a browser started in the foreground), so it is
    // reaped by a thread of its own rather than waited for.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return 0;
}

}  // namespace

bool opener_admits(std::string_view url, std::optional<std::string_view> application) {
    if (application) return false;
    for (std::string_view entry : {"mailto:*", "tel:*", "http://*", "https://*"})
        if (scope_glob_matches(entry, url)) return true;
    return false;
}

Status open_url(std::string_view url, std::optional<std::string_view> application) {
    if (!opener_admits(url, application))
        return Status::failure("Not allowed to open url " + std::string(url));
    const std::vector<std::vector<std::string>> launchers = {
        {"xdg-open"}, {"gio", "open"}, {"gnome-open"}, {"kde-open"}, {"wslview"}};
    std::string last_error;
    for (const auto& launcher : launchers) {
        std::vector<std::string> argv = launcher;
        argv.emplace_back(url);
        int rc = spawn_detached(argv);
        if (rc == 0) return success();
        last_error = "cannot start " + launcher.front() + ": " + std::strerror(rc);
    }
    return Status::failure(last_error);
}

}  // namespace tarnvale
