// Build step: compresses every file of a folder with Brotli (quality 11) into a generated C++
// lookup table, optionally with the window icon decoded to raw RGBA.
//
//   embed_resources --dir DIST --out FILE.cpp --function NAME [--icon ICON.png]

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "handles.hpp"

namespace fs = std::filesystem;

namespace {

struct Options {
    fs::path dir;
    fs::path out;
    std::string function;
    std::optional<fs::path> icon;
};

struct Entry {
    std::string path;
    std::string media_type;
    std::string content;
    std::string stored;
};

[[noreturn]] void fail(const std::string& message) {
    std::cerr << "embed_resources: " << message << '\n';
    std::exit(1);
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        std::string value = argv[i + 1];
        if (flag == "--dir") {
            options.dir = value;
        } else if (flag == "--out") {
            options.out = value;
        } else if (flag == "--function") {
            options.function = value;
        } else if (flag == "--icon") {
            options.icon = value;
        } else {
            fail("unknown option " + flag);
        }
    }
    if (argc % 2 == 0 || options.dir.empty() || options.out.empty() || options.function.empty()) {
        fail("usage: embed_resources --dir DIR --out FILE --function NAME [--icon PNG]");
    }
    return options;
}

std::string media_type_for(const fs::path& file) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html"},        {".htm", "text/html"},
        {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},          {".svg", "image/svg+xml"},
        {".png", "image/png"},         {".ico", "image/x-icon"},
        {".json", "application/json"}, {".webmanifest", "application/manifest+json"},
        {".woff2", "font/woff2"},      {".woff", "font/woff"},
        {".txt", "text/plain"},        {".map", "application/json"},
    };
    std::string ext = file.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) fail("cannot read " + file.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string compress(const std::string& content, bool text) {
    std::string out(BrotliEncoderMaxCompressedSize(content.size()), '\0');
    std::size_t out_size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                               text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, content.size(),
                               reinterpret_cast<const uint8_t*>(content.data()), &out_size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        fail("Brotli compression failed");
    }
    out.resize(out_size);
    return out;
}

std::vector<Entry> collect(const fs::path& dir) {
    if (!fs::is_directory(dir)) fail(dir.string() + " is not a folder");
    std::vector<Entry> entries;
    for (const auto& item : fs::recursive_directory_iterator(dir)) {
        if (!item.is_regular_file()) continue;
        Entry entry;
        entry.path = "/" + fs::relative(item.path(), dir).generic_string();
        entry.media_type = media_type_for(item.path());
        entry.content = read_file(item.path());
        bool text = entry.media_type.starts_with("text/") || entry.media_type.ends_with("+xml") ||
                    entry.media_type.ends_with("json");
        entry.stored = compress(entry.content, text);
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.path < b.path; });
    return entries;
}

struct Icon {
    int width;
    int height;
    std::string rgba;
};

Icon decode_icon(const fs::path& file) {
    GError* raw_error = nullptr;
    tarnvale::Owned<GdkPixbuf, g_object_unref> loaded(
        gdk_pixbuf_new_from_file(file.c_str(), &raw_error));
    tarnvale::Owned<GError, g_error_free> error(raw_error);
    if (!loaded) fail("cannot decode " + file.string() + ": " + error->message);
    tarnvale::Owned<GdkPixbuf, g_object_unref> rgba(
        gdk_pixbuf_add_alpha(loaded.get(), FALSE, 0, 0, 0));
    if (gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8) {
        fail(file.string() + " is not an image with 8-bit samples");
    }
    Icon icon{gdk_pixbuf_get_width(rgba.get()), gdk_pixbuf_get_height(rgba.get()), {}};
    const guchar* data = gdk_pixbuf_read_pixels(rgba.get());
    int stride = gdk_pixbuf_get_rowstride(rgba.get());
    for (int row = 0; row < icon.height; ++row) {
        icon.rgba.append(reinterpret_cast<const char*>(data + row * stride), icon.width * 4);
    }
    return icon;
}

void write_bytes(std::ostream& out, const std::string& name, const std::string& bytes) {
    out << "const unsigned char " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 20 == 0) out << "\n   ";
        char hex[8];
        std::snprintf(hex, sizeof hex, " 0x%02x,", static_cast<unsigned char>(bytes[i]));
        out << hex;
    }
    out << "\n};\n";
}

std::string cpp_literal(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

void generate(const Options& options) {
    std::vector<Entry> entries = collect(options.dir);
    if (std::none_of(entries.begin(), entries.end(),
                     [](const Entry& e) { return e.path == "/index.html"; }))
        fail("the folder has no index.html");

    std::ostringstream out;
    out << "// Generated by embed_resources from " << options.dir.filename().string()
        << "; do not edit.\n#include <span>\n\n#include \"resources.hpp\"\n\n"
        << "namespace tarnvale {\nnamespace {\n\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        write_bytes(out, "kStored" + std::to_string(i), entries[i].stored);
    }
    out << "\nconst EmbeddedResource kEntries[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out << "    {" << cpp_literal(entries[i].path) << ", " << cpp_literal(entries[i].media_type)
            << ", " << entries[i].content.size() << "u, kStored" << i << "},\n";
    }
    out << "};\n\n";
    std::string icon = "{}";
    if (options.icon) {
        Icon decoded = decode_icon(*options.icon);
        write_bytes(out, "kIconRgba", decoded.rgba);
        icon = "{" + std::to_string(decoded.width) + ", " + std::to_string(decoded.height) +
               ", kIconRgba}";
    }
    out << "\n}  // namespace\n\nconst ResourceTable& " << options.function << "() {\n"
        << "    static const ResourceTable table{kEntries, " << icon << "};\n"
        << "    return table;\n}\n";
    out << "\n}  // namespace tarnvale\n";

    // Always rewritten: the build tool tells an up-to-date table by its timestamp.
    std::ofstream file(options.out, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file) fail("cannot write " + options.out.string());
}

}  // namespace

int main(int argc, char** argv) {
    generate(parse_options(argc, argv));
    return 0;
}
