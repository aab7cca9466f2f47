/*
 * Turns the encoded tail of a download URL into a real file under the root, and derives the reply
 * headers that describe it. The path is decoded, rebuilt segment by segment, then resolved on disk
 * and compared with the root, so both the spelling and the actual location must pass. The media
 * type and disposition functions look only at the file's name.
 */
#include "http/downloads.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>
#include <utility>

#include "text.hpp"

namespace tarnvale::service {
namespace fs = std::filesystem;

namespace {

// Compares whole path components, so /srv/dl-old is not inside /srv/dl. It also holds when both
// paths are equal, which the caller rules out itself.
bool is_inside(const fs::path& root, const fs::path& candidate) {
    auto [root_end, _] =
        std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end());
    return root_end == root.end();
}

}  // namespace

std::optional<fs::path> resolve_download(const fs::path& root, std::string_view encoded_path) {
    const std::string decoded = percent_decode(encoded_path);
    // System calls end a name at the first NUL, so the file opened would differ from the name
    // checked here.
    if (decoded.find('\0') != std::string::npos) return std::nullopt;

    fs::path relative;
    size_t start = 0;
    // Splitting happens after decoding, so "a%2F..%2Fb" yields the segments "a", ".." and "b" and
    // is refused.
    while (start <= decoded.size()) {
        size_t end = decoded.find('/', start);
        if (end == std::string::npos) end = decoded.size();
        const std::string_view segment(decoded.data() + start, end - start);
        if (segment == "." || segment == "..") return std::nullopt;
        // Skipping empty segments keeps `relative` from becoming absolute; `root / relative` would
        // otherwise drop the root.
        if (!segment.empty()) relative /= fs::path(std::string(segment));
        start = end + 1;
    }
    if (relative.empty()) return std::nullopt;

    std::error_code ec;
    // Resolves symbolic links and fails when the file does not exist, so the check below judges
    // the real location.
    const fs::path real = fs::canonical(root / relative, ec);
    if (ec || !is_inside(root, real) || real == root) return std::nullopt;
    if (!fs::is_regular_file(real, ec) || ec) return std::nullopt;
    return real;
}

std::string download_media_type(const fs::path& file) {
    static const std::array<std::pair<std::string_view, std::string_view>, 11> types{{
        {".exe", "application/vnd.microsoft.portable-executable"},
        {".dmg", "application/x-apple-diskimage"},
        {".deb", "application/vnd.debian.binary-package"},
        {".rpm", "application/x-rpm"},
        {".appimage", "application/vnd.appimage"},
        {".gz", "application/gzip"},
        {".zip", "application/zip"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".sha256", "text/plain; charset=utf-8"},
        {".asc", "text/plain; charset=utf-8"},
    }};
    // Only the last extension counts: "app.tar.GZ" is looked up as ".gz".
    const std::string ext = lower_ascii(file.extension().string());
    for (const auto& [suffix, type] : types) {
        if (ext == suffix) return std::string(type);
    }
    return "application/octet-stream";
}

std::string download_disposition(const fs::path& file) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    // The unsigned type keeps `c >> 4` within 0 to 15 for bytes above 127; a space (0x20) becomes
    // "%20".
    for (unsigned char c : file.filename().string()) {
        if (is_ascii_alnum(c) || c == '.' || c == '-' || c == '_' || c == '+') {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('%');
            encoded.push_back(hex[c >> 4]);
            encoded.push_back(hex[c & 15]);
        }
    }
    return "attachment; filename*=UTF-8''" + encoded;
}

}  // namespace tarnvale::service
