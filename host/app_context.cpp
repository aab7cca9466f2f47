/*
 * Assembles the values the host starts with, checking the parts that can be unusable before any
 * context exists, so a caller gets a complete context or an error text. TARNVALE_DEV_URL switches
 * the window's content and the app origin together; they must agree, or the loaded page would not
 * count as the app's own.
 */
#include "app_context.hpp"

#include <utility>

namespace tarnvale {
namespace {

WindowSettings main_window_settings() {
    return WindowSettings{
        .label = "main",
        .title = "Tarnvale",
#ifdef TARNVALE_DEV_URL
        .content = "http://localhost:1420/",
#else
        .content = std::string(kAppOrigin) + "/index.html",
#endif
        .width = 1280,
        .height = 800,
        .min_width = 960,
        .min_height = 600,
        .resizable = true,
        .decorated = true,
        .focused = true,
    };
}

}  // namespace

Result<AppContext> build_app_context() {
    Result<UrlScope> scope =
        UrlScope::create({std::string(TARNVALE_DEFAULT_ORIGIN) + "/*", "http://localhost:3000/*"});
    if (!scope) return Result<AppContext>::failure("URL allow-list: " + scope.error());

    const ResourceTable& resources = ui_resources();
    if (find_resource(resources, "/") == nullptr) {
        return Result<AppContext>::failure("the UI resources hold no index.html");
    }
    // The context points at the resource table and does not copy it, so the table must outlive the
    // context.
    return AppContext{
        .identity = {.version = TARNVALE_VERSION, .identifier = TARNVALE_IDENTIFIER},
        .window = main_window_settings(),
        .http_scope = std::move(scope.value()),
        .resources = &resources,
#ifdef TARNVALE_DEV_URL
        .app_origin = "http://localhost:1420",
#else
        .app_origin = kAppOrigin,
#endif
    };
}

}  // namespace tarnvale
