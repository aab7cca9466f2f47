#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace tarnvale {

using StoreContents = std::map<std::string, std::string>;

// One change to a stored text: at `at` (in UTF-16 code units, as the page counts), `removed`
// gives way to `inserted`.
struct TextEdit {
    std::size_t at = 0;
    std::string removed;
    std::string inserted;
};

inline constexpr std::string_view kTokenKey = "tarnvale:token";

// The page's local store: one JSON object of texts in <dir>/store.json (dir 0700, file 0600),
// replaced atomically on every change. Each write reads the file as it is then and applies to it
// the changes not yet written, under an advisory lock on <dir>/store.json.lock, so that what
// another process wrote to other keys in the meantime is kept. The session token is kept in the
// desktop's secret store when one answers and only otherwise in the file. Methods lock; make the
// changes in the order the page made them.
class LocalStore {
  public:
    // `dir` is created when missing; a `dir` that is a symbolic link fails the open. A missing
    // store file reads as empty. So does one that cannot be used (unreadable, not a JSON object of
    // texts, larger than 64 MiB, or not a regular file at all: it is never read then, nor waited
    // for), with one line on standard error saying so; it is renamed to
    // store.json.broken-<epoch seconds> before the first write replaces it.
    static Result<std::unique_ptr<LocalStore>> open(std::filesystem::path dir,
                                                    std::string_view identifier);
    ~LocalStore();
    LocalStore(const LocalStore&) = delete;
    LocalStore& operator=(const LocalStore&) = delete;

    // Everything the page stored, the token included wherever it lives, and since this store's last
    // write what other processes wrote to the file.
    StoreContents contents() const;

    // Apply a change and persist it before returning. A write fails rather than wait more than
    // a few seconds for another process's lock, or make the file larger than open reads; the
    // change then goes with the next write.
    Status set(const std::string& key, const std::string& value);
    Status remove(const std::string& key);

    using Persisted = std::function<void(Status)>;
    // Apply a change to contents() at once and persist it on the store's one writer thread, after
    // every change queued before it, so that the caller never waits for the disk or the secret
    // store. `persisted` (may be empty) runs on the writer thread once the change is on disk.
    void queue_set(const std::string& key, const std::string& value, Persisted persisted);
    void queue_remove(const std::string& key, Persisted persisted);
    // As queue_set with the value under `key` changed by `edits` (in order, none overlapping the
    // next), for a change to a long text that moves only what changed. Fails at once, changing
    // nothing, unless the value is `length` UTF-16 code units long and holds each removed text
    // at its place: the page's copy then differs from this one, and it sends the whole value.
    Status queue_edit(const std::string& key, std::size_t length,
                      const std::vector<TextEdit>& edits, Persisted persisted);

    // Returns once every change queued so far is persisted. The destructor does the same.
    void flush();

    struct Impl;

  private:
    explicit LocalStore(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Reads the text of a store file: an object whose members are all texts. Anything else is broken
// and reads as nothing.
std::optional<StoreContents> parse_store(std::string_view text);

// $XDG_DATA_HOME (or ~/.local/share) joined with the identifier.
std::filesystem::path data_directory(std::string_view identifier);

}  // namespace tarnvale
