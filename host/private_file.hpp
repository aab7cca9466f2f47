#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace tarnvale {

// Creates `dir` and any missing parents with mode 0700. An existing `dir` that others may read,
// write or enter is tightened to 0700; existing parents are left as they are. A `dir` that is a
// symbolic link is refused: tightening and writing through it would reach another folder.
Status make_private_directory(const std::filesystem::path& dir);

// Replaces `file` with `contents` (mode 0600) so that a reader, or a crash at any point, sees
// the old file or the new one and never a mix: a temporary file in the same folder is written and
// flushed to disk, renamed over `file`, and the folder is flushed. When `still_wanted` is given
// and returns false before the rename, the write is abandoned and succeeds without effect.
Status replace_file_atomically(const std::filesystem::path& file, std::string_view contents,
                               const std::function<bool()>& still_wanted = {});

// Removes the temporaries that replace_file_atomically leaves behind for `file` when the process
// writing them is killed (`file` + "." + six characters of mkstemp's alphabet), and only those
// last changed before `older_than`, so that a write under way in another process is never cut
// short. Returns how many were removed.
std::size_t remove_stale_replacements(const std::filesystem::path& file,
                                      std::filesystem::file_time_type older_than);

// When the running process started, on the clock of file times.
std::filesystem::file_time_type process_start_time();

// The most that read_regular_file takes by default.
inline constexpr std::size_t kFileSizeLimit = std::size_t{64} << 20;

// Why a file was not read.
struct ReadError {
    enum class Kind {
        missing,   // nothing by that name
        unusable,  // something that is not a readable regular file of at most the limit
        failed,    // the system ran short (descriptors, memory) or the disk failed: try again
    };
    Kind kind;
    std::string message;
};

// The whole of a regular file of at most `limit` bytes. It is opened without blocking and
// inspected before any read, so that a FIFO, a device or a folder in its place (or a symbolic
// link to one) is refused at once rather than holding or flooding the caller; a file that grows
// past `limit` while it is read is refused as well.
Result<std::string, ReadError> read_regular_file(const std::filesystem::path& file,
                                                 std::size_t limit = kFileSizeLimit);

// read_regular_file with the default limit, failing with the reason as a text.
Result<std::string> read_file(const std::filesystem::path& file);

}  // namespace tarnvale
