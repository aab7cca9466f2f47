/*
 * Joins the app's page in a WebKit view to the host's commands and store. Attaching hooks the
 * view's signals and installs the scripts: the store's contents go into the page's own world, the
 * relay and link scripts into a separate one. A message from there is checked against the app's
 * origin, parsed and dispatched with a callback that settles its reply, at once or later. The
 * other way, a symbol to open waits until an app page has loaded and is then sent as a DOM event.
 */
#include "bridge.hpp"

#include <memory>
#include <utility>

#include "font_stacks.hpp"
#include "page_scripts.hpp"

namespace tarnvale {
namespace {

using nlohmann::json;

using ReplyPtr = Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using UriPtr = Owned<GUri, g_uri_unref>;

// Takes an extra reference, for objects that a callback only lends.
template <class T>
Owned<T, g_object_unref> retain(T* object) {
    return Owned<T, g_object_unref>(static_cast<T*>(g_object_ref(object)));
}

// Null for a null text as well as for one that does not parse, so callers test only the result.
UriPtr parse_uri(const char* text) {
    return UriPtr(text ? g_uri_parse(text, G_URI_FLAGS_NONE, nullptr) : nullptr);
}

std::string dump(const json& value) {
    // Invalid UTF-8 becomes U+FFFD; the default handler would throw on it.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The JSON is placed in the source as an object literal. It runs at document start, so the page's
// own scripts already find the store there.
std::string seed_script(const StoreContents& contents) {
    json store = json::object();
    for (const auto& [key, value] : contents) store[key] = value;
    return "window.__TARNVALE_HOST__ = { store: " + dump(store) + " };";
}

// A null world means the page's own. The manager keeps its own reference to the script, so the
// local one may go at the end.
void add_script(WebKitUserContentManager* manager, const std::string& source, const char* world,
                const char* const* allow) {
    Owned<WebKitUserScript, webkit_user_script_unref> script(
        world
            ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               allow, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
    webkit_user_content_manager_add_script(manager, script.get());
}

}  // namespace

void post_to_main_thread(std::function<void()> job) {
    using Job = std::function<void()>;
    // The job moves to the heap because it outlives this call. The source owns it after release(),
    // and its destroy notify frees it whether or not it ever ran.
    auto owned = std::make_unique<Job>(std::move(job));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<Job*>(data))();
            return G_SOURCE_REMOVE;
        },
        owned.release(), [](gpointer data) { std::unique_ptr<Job>(static_cast<Job*>(data)); });
}

Bridge::Bridge(BridgeCommands& commands, LocalStore& store, std::string app_origin)
    : commands_(commands),
      store_(store),
      app_origin_(std::move(app_origin)),
      font_style_sheet_(std::async(std::launch::async, [] {
                            // The fonts are resolved on another thread while start-up goes on;
                            // only attaching a view waits for the answer.
                            return resolved_font_style_sheet(kThemeFontStacks);
                        }).share()) {}

// The handlers carry a bare pointer to this object, and the view or manager may outlive it, so
// they must be disconnected here.
Bridge::~Bridge() {
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    if (manager_) {
        g_signal_handlers_disconnect_by_data(manager_.get(), this);
        webkit_user_content_manager_unregister_script_message_handler_in_world(
            manager_.get(), kBridgeHandler, kBridgeWorld);
    }
}

void Bridge::attach(WebKitWebView* view) {
    // Borrowed, not owned: the destroy handler below clears it, and the later null tests rely on
    // that.
    view_ = view;
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "destroy", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                         auto* bridge = static_cast<Bridge*>(self);
                         bridge->view_ = nullptr;
                         bridge->page_loaded_ = false;
                     }),
                     this);
    // Held by a reference of our own, so the destructor can still disconnect from it once the view
    // is gone.
    manager_ = retain(webkit_web_view_get_user_content_manager(view));
    // Connected before the handler is registered, so that no message can arrive unheard. The
    // detail after "::" has to equal the registered name.
    g_signal_connect(manager_.get(), "script-message-with-reply-received::host",
                     G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        manager_.get(), kBridgeHandler, kBridgeWorld);
    add_font_style_sheet();
    refresh_scripts();
}

// The theme's font stacks name families for other systems too; most are missing here, and the
// engine would look each one up again for every size and weight it draws.
void Bridge::add_font_style_sheet() {
    // Blocks until the lookup has finished.
    const std::string& sheet = font_style_sheet_.get();
    if (sheet.empty()) return;
    std::string pattern = app_origin_ + "/*";
    const char* const allow[] = {pattern.c_str(), nullptr};
    Owned<WebKitUserStyleSheet, webkit_user_style_sheet_unref> style(
        webkit_user_style_sheet_new(sheet.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_STYLE_LEVEL_USER, allow, nullptr));
    webkit_user_content_manager_add_style_sheet(manager_.get(), style.get());
}

// The seed is a copy of the store made now, so a later change reaches new pages only after another
// call. Pages already loaded keep what they have. Before a view is attached this does nothing;
// attach calls it itself.
void Bridge::refresh_scripts() {
    if (!manager_) return;
    std::string pattern = app_origin_ + "/*";
    const char* const allow[] = {pattern.c_str(), nullptr};
    // This drops the relay and link scripts too, so all three are added again.
    webkit_user_content_manager_remove_all_scripts(manager_.get());
    add_script(manager_.get(), seed_script(store_.contents()), nullptr, allow);
    add_script(manager_.get(), std::string(kBridgeRelayScript), kBridgeWorld, allow);
    add_script(manager_.get(), std::string(kLinkClickScript), kBridgeWorld, allow);
}

bool url_has_origin(const char* url, const char* origin) {
    UriPtr target = parse_uri(url);
    UriPtr expected = parse_uri(origin);
    if (!target || !expected || !g_uri_get_host(target.get())) return false;
    return g_ascii_strcasecmp(g_uri_get_scheme(target.get()), g_uri_get_scheme(expected.get())) ==
               0 &&
           g_ascii_strcasecmp(g_uri_get_host(target.get()), g_uri_get_host(expected.get())) == 0 &&
           g_uri_get_port(target.get()) == g_uri_get_port(expected.get());
}

bool Bridge::is_app_url(const char* uri) const { return url_has_origin(uri, app_origin_.c_str()); }

void Bridge::open_quote(const std::string& symbol) {
    if (!is_symbol(symbol)) return;
    // A newer symbol replaces one not yet delivered; only the last is opened.
    waiting_quote_ = symbol;
    if (page_loaded_) deliver_open_quote();
}

void Bridge::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* bridge = static_cast<Bridge*>(self);
    // From here until the new document finishes, a quote is held rather than sent to the page
    // being left.
    if (event == WEBKIT_LOAD_STARTED) bridge->page_loaded_ = false;
    if (event != WEBKIT_LOAD_FINISHED) return;
    bridge->page_loaded_ = true;
    bridge->deliver_open_quote();
}

// A DOM event from the relay's world: the page's own world hears it (core/host.ts), and by the
// time the document has loaded, the interface's script has run and listens.
void Bridge::deliver_open_quote() {
    // When the page is not the app's, the symbol stays waiting for a later load.
    if (!waiting_quote_ || !view_ || !is_app_url(webkit_web_view_get_uri(view_))) return;
    std::string detail = dump(json{{"symbol", *waiting_quote_}});
    waiting_quote_.reset();
    // Encoded twice: {"symbol":"ABC"} becomes the literal "{\"symbol\":\"ABC\"}", so the event's
    // detail is a string of JSON and its quotes cannot end the literal early.
    std::string script = "document.dispatchEvent(new CustomEvent(\"tarnvale:open\", { detail: " +
                         dump(json(detail)) + " }));";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, kBridgeWorld, nullptr, nullptr,
                                        nullptr, nullptr);
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<Bridge*>(self)->handle(message, reply);
    // TRUE tells the engine that the reply is taken care of, even if it comes later.
    return TRUE;
}

void Bridge::handle(JSCValue* message, WebKitScriptMessageReply* raw_reply) {
    // The signal only lends the reply, while a command may answer after the handler has returned.
    ReplyPtr reply(webkit_script_message_reply_ref(raw_reply));
    auto fail = [](WebKitScriptMessageReply* r, const std::string& text) {
        webkit_script_message_reply_return_error_message(r, text.c_str());
    };
    // The relay is only ever injected into app pages; this keeps a page that replaced it, after a
    // navigation the policy let through, from being answered.
    if (!view_ || !is_app_url(webkit_web_view_get_uri(view_))) {
        return fail(reply.get(), "not allowed: the page is not the app's own");
    }
    Owned<char, g_free> text(jsc_value_to_json(message, 0));
    // Parsing without exceptions yields a discarded value for bad text, and a message with no JSON
    // form becomes null; the test below refuses both.
    json call = text ? json::parse(text.get(), nullptr, false) : json();
    if (call.is_discarded() || !call.is_object() || !call.contains("cmd") ||
        !call["cmd"].is_string()) {
        return fail(reply.get(), "cannot parse the host call");
    }
    json args = call.contains("args") ? call["args"] : json::object();

    // Every copy of the callback shares one reply and one flag. The local pointer is empty after
    // the move, so the catch block goes through the shared one.
    auto shared_reply = std::make_shared<ReplyPtr>(std::move(reply));
    auto answered = std::make_shared<bool>(false);
    // Replies are built in the context the message arrived in: a JavaScript context of our own in
    // this process stalls the engine's page loads.
    auto answer = [shared_reply, answered,
                   context = std::shared_ptr<JSCContext>(retain(jsc_value_get_context(message)))](
                      Result<json> result) {
        // Only the first answer counts; later ones are dropped.
        if (std::exchange(*answered, true)) return;
        WebKitScriptMessageReply* r = shared_reply->get();
        if (!result)
            return webkit_script_message_reply_return_error_message(r, result.error().c_str());
        std::string encoded = dump(result.value());
        Owned<JSCValue, g_object_unref> value(
            jsc_value_new_from_json(context.get(), encoded.c_str()));
        webkit_script_message_reply_return_value(r, value.get());
    };
    // An exception must not unwind into the engine's signal emission, and the page's promise must
    // still settle.
    try {
        commands_.dispatch(call["cmd"].get<std::string>(), args, answer);
    } catch (const std::exception& error) {
        // A command that answered before it threw keeps that answer.
        if (!std::exchange(*answered, true)) fail(shared_reply->get(), error.what());
    }
}

}  // namespace tarnvale
