#include "window.hpp"

#include <libsoup/soup.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "http_service.hpp"
#include "local_store.hpp"
#include "resources.hpp"
#include "url_opener.hpp"

// Last: Xlib's macros (Status, None, Bool) would rename what the headers above declare.
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace tarnvale {
namespace {

// The browserName that WebKitWebDriver clients ask for when they drive this program.
constexpr const char* kAutomationName = "tarnvale";

bool has_scheme(const char* uri, const char* scheme) {
    std::size_t length = std::strlen(scheme);
    return uri && g_ascii_strncasecmp(uri, scheme, length) == 0 && uri[length] == ':';
}

// Where a file the page hands over is saved: the user's download folder, under the page's name
// for it with any folder part dropped, numbered when one of that name is there already, since
// the engine never overwrites a file.
std::filesystem::path download_path(const char* suggested) {
    const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    std::filesystem::path folder = special ? std::filesystem::path(special)
                                           : std::filesystem::path(g_get_home_dir()) / "Downloads";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    std::filesystem::path name = std::filesystem::path(suggested ? suggested : "").filename();
    if (name.empty() || name == "." || name == "..") name = "download";
    std::filesystem::path path = folder / name;
    for (int n = 2; std::filesystem::exists(path, ignored); ++n) {
        path = folder /
               (name.stem().string() + " (" + std::to_string(n) + ")" + name.extension().string());
    }
    return path;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    Owned<gchar, g_free> uri(g_filename_to_uri(download_path(suggested).c_str(), nullptr, nullptr));
    if (uri) webkit_download_set_destination(download, uri.get());
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

// The GError lives only for the duration of the call; its owner frees it on return.
void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code,
                       const std::string& message) {
    Owned<GError, g_error_free> error(g_error_new_literal(G_IO_ERROR, code, message.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

void finish_with_bytes(WebKitURISchemeRequest* request, std::string body,
                       std::string_view media_type) {
    // The expanded bytes go to the engine without a copy; GLib frees them when it is done.
    auto owned = std::make_unique<std::string>(std::move(body));
    // Both values are read after the move to the heap, since a short string keeps its characters
    // inside the object and a pointer into `body` would not survive. They are also read before the
    // GBytes call, because release() may be evaluated before the other arguments.
    const char* data = owned->data();
    std::size_t size = owned->size();
    Owned<GBytes, g_bytes_unref> bytes(g_bytes_new_with_free_func(
        data, size, [](gpointer s) { std::unique_ptr<std::string>(static_cast<std::string*>(s)); },
        owned.release()));
    // The stream holds its own reference to the bytes, so the local one can go when this function
    // returns while the engine is still reading.
    Owned<GInputStream, g_object_unref> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    gint64 length = static_cast<gint64>(size);

    // A string_view need not end in a null byte, and the C calls below require one.
    std::string type(media_type);
    Owned<WebKitURISchemeResponse, g_object_unref> response(
        webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    // Setting the header list replaces what set_content_type recorded, and fetch() reads the
    // type from the list: the type goes into both.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    // The comparison is exact: only a media type of precisely "text/html" carries the policy.
    if (media_type == "text/html") {
        soup_message_headers_replace(headers, "Content-Security-Policy",
                                     std::string(kDocumentPolicy).c_str());
    }
    soup_message_headers_replace(headers, "Content-Length", std::to_string(length).c_str());
    // The response takes ownership of the header list, so it is not freed here.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

// Only the references are kept, so the context and the bridge must outlive the window.
MainWindow::MainWindow(const AppContext& context, Bridge& bridge)
    : context_(context), bridge_(bridge) {}

// Handlers are disconnected before the widget is destroyed. Otherwise "destroy" would run its
// handler during teardown, writing to this object and calling gtk_main_quit(). If the user has
// already closed the window, window_ is null and the block is skipped.
MainWindow::~MainWindow() {
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        if (view_) g_signal_handlers_disconnect_by_data(view_, this);
        gtk_widget_destroy(window_);
    }
    // Dropping web_context_ releases one reference, and the context may live on through others, so
    // its automation handler must not keep this pointer.
    if (web_context_) g_signal_handlers_disconnect_by_data(web_context_.get(), this);
}

std::unique_ptr<MainWindow> MainWindow::create(const AppContext& context, Bridge& bridge,
                                               GtkApplication* application, bool automation) {
    std::unique_ptr<MainWindow> window(new MainWindow(context, bridge));
    window->build_web_context(automation);
    window->build_view(automation);
    window->build_window(application);
    return window;
}

void MainWindow::present() {
    if (!window_) return;
    guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
    // A request from another process carries no input event of ours; GTK would stamp it with our
    // last input, which the X server and window managers refuse once another window has taken
    // the focus since. The user did just ask for this window, so the present moment is the stamp.
    GdkWindow* surface = gtk_widget_get_window(window_);
    if (surface && GDK_IS_X11_WINDOW(surface)) time = gdk_x11_get_server_time(surface);
#endif
    gtk_window_present_with_time(GTK_WINDOW(window_), time);
    if (view_) gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void MainWindow::build_web_context(bool automation) {
    std::string data = (data_directory(context_.identity.identifier) / "web").string();
    std::string cache = (cache_directory(context_.identity.identifier) / "web").string();
    // Not ephemeral: the engine keeps its site data across runs.
    Owned<WebKitWebsiteDataManager, g_object_unref> data_manager(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    web_context_.reset(webkit_web_context_new_with_website_data_manager(data_manager.get()));

    webkit_web_context_register_uri_scheme(web_context_.get(), kAppScheme, serve_resource, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);

    g_signal_connect(web_context_.get(), "download-started", G_CALLBACK(on_download_started),
                     nullptr);

    if (automation) {
        webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
        g_signal_connect(web_context_.get(), "automation-started",
                         G_CALLBACK(on_automation_started), this);
    }
}

void MainWindow::build_view(bool automation) {
    Owned<WebKitUserContentManager, g_object_unref> content(webkit_user_content_manager_new());
    // These properties can be set only at construction, so the view is made through
    // g_object_new(). It starts with a floating reference, which the window takes over in
    // build_window().
    view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(), "user-content-manager",
        content.get(), "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // Without a GPU (Xvfb, virtual machines, remote desktops) compositing runs on Mesa's software
    // rasteriser, which redraws the whole window for each frame of any animation. Measured on the
    // interface in a bare view (bench/startup.mjs), never compositing took idle CPU from 24% to
    // 2% of a core, private memory from 208 to 84 MiB and scrolling from 37 to 60 frames a
    // second; the chart draws faster too (bench/chart.mjs).
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifdef TARNVALE_DEV_URL
    // The web inspector is enabled only in builds that define TARNVALE_DEV_URL.
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    // Attached before build_window() starts the first load, so no page runs ahead of the bridge.
    bridge_.attach(view_);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    // No new windows: links meant for one go to the default handler (the link-click script).
    g_signal_connect(view_, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*,
                                    gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    // Returning TRUE suppresses the engine's context menu.
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    // A script's window.close() ends up here. Destroying the toplevel takes the same path as
    // closing it by hand: the "destroy" handler clears the pointers and quits the main loop.
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                         auto* owner = static_cast<MainWindow*>(self);
                         if (owner->window_) gtk_widget_destroy(owner->window_);
                     }),
                     this);
}

void MainWindow::build_window(GtkApplication* application) {
    const WindowSettings& settings = context_.window;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_role(window, settings.label.c_str());
    gtk_window_set_title(window, settings.title.c_str());
    gtk_window_set_default_size(window, settings.width, settings.height);
    GdkGeometry geometry{};
    geometry.min_width = settings.min_width;
    geometry.min_height = settings.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, settings.resizable);
    gtk_window_set_decorated(window, settings.decorated);
    gtk_window_set_accept_focus(window, settings.focused);

    const IconImage& image = context_.resources->icon;
    if (!image.rgba.empty()) {
        Owned<GdkPixbuf, g_object_unref> icon(
            gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                     image.height, image.width * 4, nullptr, nullptr));
        gtk_window_set_icon(window, icon.get());
    }

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // The application holds itself while it has a window: destroying this one ends its run.
    gtk_application_add_window(application, window);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* owner = static_cast<MainWindow*>(self);
                         owner->window_ = nullptr;
                         owner->view_ = nullptr;
                     }),
                     this);

    webkit_web_view_load_uri(view_, settings.content.c_str());
    gtk_widget_show_all(window_);
    if (settings.focused) {
        gtk_window_present(window);
        gtk_widget_grab_focus(GTK_WIDGET(view_));
    }
}

// Parses the URI, checks the host, looks up the resource and expands it. Each failing step
// finishes the request with its own error code and returns, so a request is finished exactly once.
void MainWindow::serve_resource(WebKitURISchemeRequest* request, gpointer self) {
    const AppContext& context = static_cast<MainWindow*>(self)->context_;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // G_URI_FLAGS_ENCODED_PATH leaves percent escapes in the path undecoded: "/a%2Fb" reaches
    // find_resource() as written, not as "/a/b".
    Owned<GUri, g_uri_unref> parsed(g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr));
    if (!parsed)
        return finish_with_error(request, G_IO_ERROR_INVALID_ARGUMENT,
                                 "cannot parse " + std::string(uri));
    // g_strcmp0() accepts null, so a URI without a host is refused here too.
    if (g_strcmp0(g_uri_get_host(parsed.get()), "localhost") != 0)
        return finish_with_error(request, G_IO_ERROR_HOST_NOT_FOUND,
                                 "unknown host in " + std::string(uri));

    const EmbeddedResource* resource =
        find_resource(*context.resources, g_uri_get_path(parsed.get()));
    if (!resource)
        return finish_with_error(request, G_IO_ERROR_NOT_FOUND, "no index.html to serve");
    Result<std::string> expanded = expand_resource(*resource);
    if (!expanded) return finish_with_error(request, G_IO_ERROR_INVALID_DATA, expanded.error());
    finish_with_bytes(request, std::move(expanded.value()), resource->media_type);
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* owner = static_cast<MainWindow*>(self);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));

    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (owner->bridge_.is_app_url(uri) || has_scheme(uri, "about"))) {
        owner->bridge_.refresh_scripts();
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // A file the page made itself (an exported CSV) is saved, never shown in place of the app.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && has_scheme(uri, "blob") &&
        owner->bridge_.is_app_url(uri + std::strlen("blob:"))) {
        webkit_policy_decision_download(decision);
        return TRUE;
    }
    // Every frame stays on the app's own pages. A remote page the user asked for opens in the
    // default handler; one that a page loads by itself (an iframe, a script) is simply not loaded.
    webkit_policy_decision_ignore(decision);
    bool asked_by_user =
        webkit_navigation_action_is_user_gesture(action) ||
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (asked_by_user && (has_scheme(uri, "http") || has_scheme(uri, "https"))) {
        static_cast<void>(open_url(uri));
    }
    return TRUE;
}

void MainWindow::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                       gpointer self) {
    Owned<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
    webkit_application_info_set_name(info.get(), kAutomationName);
    webkit_automation_session_set_application_info(session, info.get());
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

// Gives the driver the view that already exists rather than a new one; build_view() marked it as
// controlled by automation, which WebKit requires of a view returned here.
WebKitWebView* MainWindow::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<MainWindow*>(self)->view_;
}

}  // namespace tarnvale
