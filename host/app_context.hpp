#pragma once

#include <string>

#include "resources.hpp"
#include "result.hpp"
#include "url_pattern.hpp"

namespace tarnvale {

struct AppIdentity {
    std::string version;
    std::string identifier;
};

// The one main window; created from these values and never changed afterwards.
struct WindowSettings {
    std::string label;
    std::string title;
    std::string content;  // resource path, or the development server's URL
    int width;
    int height;
    int min_width;
    int min_height;
    bool resizable;
    bool decorated;
    bool focused;
};

struct AppContext {
    AppIdentity identity;
    WindowSettings window;
    UrlScope http_scope;  // the HTTP request service's URL allow-list
    const ResourceTable* resources;
    std::string app_origin;  // the origin whose pages may call the host
};

inline constexpr const char* kAppScheme = "tarnvale";
inline constexpr const char* kAppOrigin = "tarnvale://localhost";

// Fixed at build time; fails only when the build embedded something unusable (no index.html, an
// allow-list entry that does not parse).
Result<AppContext> build_app_context();

}  // namespace tarnvale
