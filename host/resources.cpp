/*
 * Answers request paths from a table of compressed resources held in memory. A path is decoded and
 * matched first, giving a pointer into the table's entries, and the entry found is then expanded
 * into a fresh string.
 */
#include "resources.hpp"

#include <brotli/decode.h>
#include <glib.h>

#include "handles.hpp"
#include "text.hpp"

namespace tarnvale {
namespace {

const EmbeddedResource* find_exact(const ResourceTable& table, std::string_view path) {
    for (const EmbeddedResource& entry : table.entries) {
        if (entry.path == path) return &entry;
    }
    return nullptr;
}

}  // namespace

std::string percent_decode_lossy(std::string_view path) {
    const std::string bytes = percent_decode(path);
    Owned<gchar, g_free> valid(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())));
    return std::string(valid.get());
}

const EmbeddedResource* find_resource(const ResourceTable& table, std::string_view request_path) {
    // One trailing slash goes before decoding: "/about/" tries "/about", "/about.html" and
    // "/about/index.html", while "/" becomes empty and turns into "/index.html".
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    std::string path = percent_decode_lossy(request_path);
    if (path.empty()) path = "/index.html";
    if (!path.starts_with('/')) path.insert(path.begin(), '/');
    for (const std::string& candidate : {path, path + ".html", path + "/index.html"}) {
        if (const EmbeddedResource* hit = find_exact(table, candidate)) return hit;
    }
    return find_exact(table, "/index.html");
}

Result<std::string> expand_resource(const EmbeddedResource& resource) {
    std::string out(resource.size, '\0');
    // Passes the buffer's capacity in and brings the written length back. A longer stream fails
    // for lack of room; a shorter one decodes but is caught by the size comparison.
    std::size_t out_size = out.size();
    BrotliDecoderResult result =
        BrotliDecoderDecompress(resource.stored.size(), resource.stored.data(), &out_size,
                                reinterpret_cast<uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != resource.size) {
        return Result<std::string>::failure("stored resource " + std::string(resource.path) +
                                            " is damaged");
    }
    return out;
}

}  // namespace tarnvale
