#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "result.hpp"

namespace tarnvale {

using StoreContents = std::map<std::string, std::string>;

inline constexpr std::string_view kTokenKey = "tarnvale:token";

// The page's local store: one JSON object of texts in <dir>/store.json (dir 0700, file 0600),
// rewritten atomically on every change. The session token is kept in the desktop's secret store
// when one answers and only otherwise in the file. Methods lock; call set/remove in the order the
// page made the changes.
class LocalStore {
  public:
    // `dir` is created when missing. A missing or unreadable store file reads as empty; a broken
    // one is renamed to store.json.broken-<epoch seconds> before the first write replaces it.
    static Result<std::unique_ptr<LocalStore>> open(std::filesystem::path dir,
                                                    std::string_view identifier);
    ~LocalStore();
    LocalStore(const LocalStore&) = delete;
    LocalStore& operator=(const LocalStore&) = delete;

    // Everything the page stored, the token included wherever it lives.
    StoreContents contents() const;

    Status set(const std::string& key, const std::string& value);
    Status remove(const std::string& key);

    struct Impl;

  private:
    explicit LocalStore(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// $XDG_DATA_HOME (or ~/.local/share) joined with the identifier.
std::filesystem::path data_directory(std::string_view identifier);

}  // namespace tarnvale
