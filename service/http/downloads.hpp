#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnvale::service {

// Maps the still-encoded part of a target below "/downloads/" to a regular file inside `root`
// (which must be canonical). Nothing outside the root is ever named, whatever the request
// spells: dot segments, encoded dots, symbolic links that lead out and absolute paths all miss.
std::optional<std::filesystem::path> resolve_download(const std::filesystem::path& root,
                                                      std::string_view encoded_path);

std::string download_media_type(const std::filesystem::path& file);

// A Content-Disposition value that keeps the file's name without letting it break the header.
std::string download_disposition(const std::filesystem::path& file);

}  // namespace tarnvale::service
