/*
 * Sends desktop notifications over the session bus, either waiting for the server's id or, through
 * the service, carrying on at once. Both ways build their argument tuple with notify_arguments.
 * The service subscribes to the server's signals when it is built; when a reply brings an id, the
 * notification's symbol is stored under it, a click signal with that id hands the symbol to the
 * open handler, and a close signal drops the entry. The bus callbacks reach this shared state
 * through weak pointers, so a late one finds nothing once the service is gone.
 */
#include "notifications.hpp"

#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace tarnvale {
namespace {

using Variant = Owned<GVariant, g_variant_unref>;

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// What every server invokes for a click on the notification itself.
constexpr const char* kDefaultAction = "default";

// Accepts a null error, or one without a message, by falling back to a fixed text.
std::string error_text(GError* error) {
    return error && error->message ? error->message : "D-Bus failure";
}

// The length -1 checks up to the terminating NUL, the same stretch that c_str() hands to GVariant.
bool is_utf8(const std::string& text) { return g_utf8_validate(text.c_str(), -1, nullptr); }

// The process's shared session bus connection, which GApplication also uses. A lost bus must not
// end the process, as GLib's shared connection would otherwise do.
Result<Owned<GDBusConnection, g_object_unref>> session_bus() {
    GError* raw = nullptr;
    // g_bus_get_sync returns a new reference, so the handle gives up only its own share of the
    // connection.
    Owned<GDBusConnection, g_object_unref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    Owned<GError, g_error_free> error(raw);
    if (!bus) return fail(error_text(error.get()));
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    return bus;
}

}  // namespace

Result<Variant> notify_arguments(const Notification& notification, const std::string& app_name) {
    std::string icon = notification.icon.value_or(app_name);
    std::string summary = notification.title.value_or("Tarnvale");
    std::string body = notification.body.value_or("");
    // GVariant refuses a string that is not UTF-8 with a critical warning and no value.
    for (const std::string* text :
         std::initializer_list<const std::string*>{&app_name, &icon, &summary, &body}) {
        if (!is_utf8(*text)) return fail(std::string("notification text is not UTF-8"));
    }
    if (notification.sound && !is_utf8(*notification.sound))
        return fail(std::string("notification text is not UTF-8"));

    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // The array is a flat list of key and label pairs: "default", "Open", "open", "Open" are four
    // strings for two actions. Without a symbol it stays empty. The symbol itself is not sent, so
    // it needs no UTF-8 check.
    if (notification.symbol) {
        for (const char* text : {kDefaultAction, "Open", kOpenAction, "Open"})
            g_variant_builder_add(&actions, "s", text);
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (notification.sound) {
        g_variant_builder_add(&hints, "{sv}", "sound-name",
                              g_variant_new_string(notification.sound->c_str()));
    }
    // Zero asks for a new notification rather than replacing one, and -1 leaves the expiry to the
    // server.
    guint32 replaces_id = 0;
    gint32 expire_timeout = -1;
    // g_variant_new ends both builders, so they need no clearing, and returns a floating
    // reference. Sinking it makes the Variant an owner; a bus call would otherwise consume the
    // value that the Variant later releases.
    return Variant(g_variant_ref_sink(
        g_variant_new("(susssasa{sv}i)", app_name.c_str(), replaces_id, icon.c_str(),
                      summary.c_str(), body.c_str(), &actions, &hints, expire_timeout)));
}

std::string executable_name() {
    std::error_code error;
    // With an error_code the failure does not throw, and the fixed name below stands in.
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || exe.filename().empty()) return "tarnvale";
    return exe.filename().string();
}

Result<std::uint32_t> send_notification(const Notification& notification,
                                        const std::string& app_name) {
    auto bus = session_bus();
    if (!bus) return fail(bus.error());
    Result<Variant> arguments = notify_arguments(notification, app_name);
    if (!arguments) return fail(arguments.error());
    GError* raw = nullptr;
    // Stating the reply type "(u)" turns an answer of another shape into an error, so the
    // unpacking below can rely on it. The -1 is GDBus's default timeout.
    Variant reply(g_dbus_connection_call_sync(bus->get(), kBusName, kObjectPath, kInterface,
                                              "Notify", arguments->get(), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
    Owned<GError, g_error_free> error(raw);
    if (!reply) return fail(error_text(error.get()));
    guint32 id = 0;
    g_variant_get(reply.get(), "(u)", &id);
    return static_cast<std::uint32_t>(id);
}

// The service holds the lasting reference, and callbacks lock theirs only while they run. A null
// bus means that connecting failed; show and the destructor then return early.
struct NotificationService::State {
    std::string app_name = executable_name();
    Owned<GDBusConnection, g_object_unref> bus;
    guint action_subscription = 0;
    guint closed_subscription = 0;
    // Notifications shown and not yet closed that offer "Open", by the server's id.
    std::unordered_map<std::uint32_t, std::string> symbols;
    OpenQuote open;
};

namespace {

using Weak = std::weak_ptr<NotificationService::State>;

// GDBus carries one plain pointer per subscription, so each gets its own weak pointer on the heap,
// freed by drop_weak.
gpointer hold_weak(const std::shared_ptr<NotificationService::State>& state) {
    return new Weak(state);
}

// GDBus calls this when a subscription's data is no longer needed, which may be after
// unsubscribing has returned, so the destructor must not free the data itself.
void drop_weak(gpointer data) { delete static_cast<Weak*>(data); }

}  // namespace

NotificationService::NotificationService() : state_(std::make_shared<State>()) {
    auto bus = session_bus();
    // Without a bus the service still exists, but shows nothing and subscribes to nothing.
    if (!bus) return;
    state_->bus = std::move(bus.value());

    auto on_action = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
        std::shared_ptr<State> state = static_cast<Weak*>(data)->lock();
        // The type is checked first because g_variant_get requires a format that matches the
        // value.
        if (!state || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
        guint32 id = 0;
        const gchar* action = nullptr;
        // "&s" borrows the text from parameters, so action must not be freed or kept beyond this
        // call.
        g_variant_get(parameters, "(u&s)", &id, &action);
        auto found = state->symbols.find(id);
        // Ids without a stored symbol, such as those of notifications that offered no action, are
        // ignored.
        if (found == state->symbols.end()) return;
        if (g_strcmp0(action, kDefaultAction) != 0 && g_strcmp0(action, kOpenAction) != 0) return;
        // The handler may show a window that closes this notification: it gets its own copy.
        std::string symbol = found->second;
        if (state->open) state->open(symbol);
    };
    state_->action_subscription = g_dbus_connection_signal_subscribe(
        state_->bus.get(), kBusName, kInterface, "ActionInvoked", kObjectPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_action, hold_weak(state_), drop_weak);

    auto on_closed = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
        std::shared_ptr<State> state = static_cast<Weak*>(data)->lock();
        if (!state || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
        guint32 id = 0;
        guint32 reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        state->symbols.erase(id);
    };
    state_->closed_subscription = g_dbus_connection_signal_subscribe(
        state_->bus.get(), kBusName, kInterface, "NotificationClosed", kObjectPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_closed, hold_weak(state_), drop_weak);
}

NotificationService::~NotificationService() {
    if (!state_->bus) return;
    // The service must unsubscribe because the connection is shared and can live on after it.
    g_dbus_connection_signal_unsubscribe(state_->bus.get(), state_->action_subscription);
    g_dbus_connection_signal_unsubscribe(state_->bus.get(), state_->closed_subscription);
}

// The handler is looked up at the moment of a click, so setting it also serves notifications
// already shown; until then clicks do nothing.
void NotificationService::on_open(OpenQuote open) { state_->open = std::move(open); }

void NotificationService::show(Notification notification) {
    // Nothing waits for the answer: a desktop without a notification server loses it. GDBus sends
    // from its own worker thread; the answer, with the id that "Open" will name, comes back on
    // this thread's main loop.
    if (!state_->bus) return;
    Result<Variant> arguments = notify_arguments(notification, state_->app_name);
    if (!arguments) return;
    struct Pending {
        Weak state;
        std::optional<std::string> symbol;
    };
    // The symbol is moved out only now, after notify_arguments has read it to decide on the
    // actions.
    auto* pending = new Pending{state_, std::move(notification.symbol)};
    g_dbus_connection_call(
        state_->bus.get(), kBusName, kObjectPath, kInterface, "Notify", arguments->get(),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Taking ownership first frees the request's data on whichever return is reached.
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            GError* raw = nullptr;
            Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
            Owned<GError, g_error_free> error(raw);
            std::shared_ptr<State> state = pending->state.lock();
            if (!reply || !state || !pending->symbol) return;
            guint32 id = 0;
            g_variant_get(reply.get(), "(u)", &id);
            // If the reply is 7, a later ActionInvoked (7, "open") finds this symbol, and
            // NotificationClosed for 7 erases it.
            state->symbols[id] = std::move(*pending->symbol);
        },
        pending);
}

}  // namespace tarnvale
