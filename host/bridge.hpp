#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <future>
#include <optional>
#include <string>

#include "bridge_commands.hpp"
#include "handles.hpp"
#include "local_store.hpp"

namespace tarnvale {

inline constexpr const char* kBridgeWorld = "tarnvale-bridge";
inline constexpr const char* kBridgeHandler = "host";

// Carries host calls between the app's page and BridgeCommands. The handler lives in a script
// world of its own, reached only through the relay that is injected into the app's top-level page,
// because the engine does not tell a handler which frame or origin sent a message.
class Bridge {
  public:
    Bridge(BridgeCommands& commands, LocalStore& store, std::string app_origin);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Registers the handler and the page scripts with the view's content manager.
    void attach(WebKitWebView* view);

    // Re-seeds the page scripts with the store as it is now, for the next document to load.
    void refresh_scripts();

    // Whether a URL belongs to the app's own pages.
    bool is_app_url(const char* uri) const;

    // Asks the app to show a symbol's quote page: at once when the app's page has loaded, else as
    // soon as it has. Only the latest request waits.
    void open_quote(const std::string& symbol);

  private:
    static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    void handle(JSCValue* message, WebKitScriptMessageReply* reply);
    void deliver_open_quote();
    void add_font_style_sheet();

    BridgeCommands& commands_;
    LocalStore& store_;
    std::string app_origin_;
    WebKitWebView* view_ = nullptr;
    Owned<WebKitUserContentManager, g_object_unref> manager_;
    bool page_loaded_ = false;
    std::optional<std::string> waiting_quote_;
    // The font style sheet, worked out on a thread of its own while the engine starts.
    std::shared_future<std::string> font_style_sheet_;
};

// Whether a URL lies on an origin ("scheme://host[:port]"): scheme, host and port all equal, an
// absent port matching only an absent port.
bool url_has_origin(const char* url, const char* origin);

// Runs `job` on the GTK main thread, from any thread.
void post_to_main_thread(std::function<void()> job);

}  // namespace tarnvale
