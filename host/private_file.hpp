#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace tarnvale {

// Creates `dir` and any missing parents with mode 0700; an existing directory is left as it is.
Status make_private_directory(const std::filesystem::path& dir);

// Replaces `file` with `contents` (mode 0600) so that a reader, or a crash at any point, sees
// the old file or the new one and never a mix: a temporary file in the same folder is written and
// flushed to disk, renamed over `file`, and the folder is flushed. When `still_wanted` is given
// and returns false before the rename, the write is abandoned and succeeds without effect.
Status replace_file_atomically(const std::filesystem::path& file, std::string_view contents,
                               const std::function<bool()>& still_wanted = {});

// The whole file, or a failure with the system's reason.
Result<std::string> read_file(const std::filesystem::path& file);

}  // namespace tarnvale
