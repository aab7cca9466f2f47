#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "result.hpp"

namespace tarnvale {

// One UI resource as the build step stored it: Brotli-compressed, expanded on every request.
struct EmbeddedResource {
    std::string_view path;  // with a leading "/"
    std::string_view media_type;
    std::size_t size;  // expanded size in bytes
    std::span<const unsigned char> stored;
};

// The main window's icon as the build step decoded it: rows of 8-bit RGBA without padding.
struct IconImage {
    int width = 0;
    int height = 0;
    std::span<const unsigned char> rgba;  // empty for a table built without an icon
};

struct ResourceTable {
    std::span<const EmbeddedResource> entries;
    IconImage icon;
};

// The content-security policy sent with the app's documents (the HTML resources). The window shows
// article bodies from publishers and holds the host bridge: whatever slips past the sanitiser still
// cannot run inline script or eval, load script, style, frames or objects from elsewhere, submit a
// form, re-base the page's links, or reach another origin with fetch. Images may come from
// publishers over https. The one inline style allowed, by its hash, is the one the charting
// component adds for its attribution logo; the window tests fail when a new release changes it.
inline constexpr std::string_view kDocumentPolicy =
    "default-src 'none'; script-src 'self'; "
    "style-src 'self' 'sha256-3pRED1tOXas1FXFoPb9TGCjmYe9XQsmO9OV23khV2nY='; "
    "img-src 'self' https: data:; font-src 'self'; connect-src 'self'; manifest-src 'self'; "
    "media-src 'none'; object-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'none'; "
    "form-action 'none'; base-uri 'none'; frame-ancestors 'none'";

// The UI resources of this build, generated from dist/ by embed_resources.
const ResourceTable& ui_resources();

// Decodes %XX escapes as UTF-8; an escape that is not two hex digits stays as written and byte
// sequences that are not UTF-8 become U+FFFD, so every request path decodes to something.
std::string percent_decode_lossy(std::string_view path);

// Finds the resource that answers a request path (as the URL gives it, still percent-encoded).
// Tries the path, then path + ".html", then path + "/index.html", then "/index.html"; nullptr only
// when the table has no index.html at all.
const EmbeddedResource* find_resource(const ResourceTable& table, std::string_view request_path);

// Expands a stored resource; fails when the stored bytes are not a complete Brotli stream of the
// recorded size.
Result<std::string> expand_resource(const EmbeddedResource& resource);

}  // namespace tarnvale
