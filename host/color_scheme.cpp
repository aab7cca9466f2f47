#include "color_scheme.hpp"

#include <gtk/gtk.h>

#include <cstdint>
#include <optional>

#include "handles.hpp"
#include "session_bus.hpp"

namespace tarnvale {
namespace {

// Long enough for the session bus to start a portal that is not yet running.
constexpr int kCallTimeoutMs = 2500;
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";

// The portal's values: 1 prefers dark, 2 prefers light, anything else is no preference.
ColorScheme scheme_from(std::uint32_t value) {
    switch (value) {
        case 1:
            return ColorScheme::prefer_dark;
        case 2:
            return ColorScheme::prefer_light;
        default:
            return ColorScheme::no_preference;
    }
}

// Unwraps any number of variants down to a uint32.
std::optional<std::uint32_t> read_uint32(DBusMessageIter* iter) {
    // ReadOne's answer takes one turn of this loop and Read's takes two, so one reader serves
    // both. The caller's iterator is moved inward as it goes.
    while (dbus_message_iter_get_arg_type(iter) == DBUS_TYPE_VARIANT) {
        DBusMessageIter inner;
        dbus_message_iter_recurse(iter, &inner);
        *iter = inner;
    }
    // The type must be checked first, because get_basic writes whatever is there without
    // converting it.
    if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_UINT32) return std::nullopt;
    dbus_uint32_t value = 0;
    dbus_message_iter_get_basic(iter, &value);
    return value;
}

std::optional<std::uint32_t> call_settings(DBusConnection* bus, const char* method) {
    BusMessage call(dbus_message_new_method_call("org.freedesktop.portal.Desktop",
                                                 "/org/freedesktop/portal/desktop",
                                                 "org.freedesktop.portal.Settings", method));
    if (!call) return std::nullopt;
    const char* ns = kAppearance;
    const char* key = kColorSchemeKey;
    if (!dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &ns, DBUS_TYPE_STRING, &key,
                                  DBUS_TYPE_INVALID)) {
        return std::nullopt;
    }
    BusError error;
    BusMessage reply(
        dbus_connection_send_with_reply_and_block(bus, call.get(), kCallTimeoutMs, error.get()));
    if (!reply) return std::nullopt;
    DBusMessageIter iter;
    if (!dbus_message_iter_init(reply.get(), &iter)) return std::nullopt;
    return read_uint32(&iter);
}

}  // namespace

ColorScheme read_desktop_color_scheme() {
    Result<PrivateBusConnection> bus = connect_session_bus();
    if (!bus) return ColorScheme::no_preference;

    // Older portals (Debian 12's among them) lack ReadOne; Read answers the same, wrapped twice.
    std::optional<std::uint32_t> value = call_settings(bus->get(), "ReadOne");
    if (!value) value = call_settings(bus->get(), "Read");

    return scheme_from(value.value_or(0));
}

void apply_color_scheme(ColorScheme scheme) {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    // GTK's own value, before this program first set it: what no preference returns to.
    static const gboolean gtk_default = [settings] {
        gboolean dark = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
        return dark;
    }();
    gboolean dark =
        scheme == ColorScheme::no_preference ? gtk_default : scheme == ColorScheme::prefer_dark;
    // Setting the property reloads the whole theme even when the value stays (14-26 ms of the
    // start-up before the window is made, measured without a portal).
    gboolean current = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
    if (!current == !dark) return;
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

void follow_desktop_color_scheme() {
    // The process's shared connection, which the main loop serves; held for the rest of the run.
    static Owned<GDBusConnection, g_object_unref> bus;
    if (bus) return;
    bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) return;
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    auto on_changed = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
        const gchar* ns = nullptr;
        const gchar* key = nullptr;
        GVariant* raw = nullptr;
        g_variant_get(parameters, "(&s&sv)", &ns, &key, &raw);
        Owned<GVariant, g_variant_unref> value(raw);
        if (g_strcmp0(ns, kAppearance) != 0 || g_strcmp0(key, kColorSchemeKey) != 0) return;
        while (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_VARIANT)) {
            value.reset(g_variant_get_variant(value.get()));
        }
        if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) return;
        apply_color_scheme(scheme_from(g_variant_get_uint32(value.get())));
    };
    g_dbus_connection_signal_subscribe(bus.get(), "org.freedesktop.portal.Desktop",
                                       "org.freedesktop.portal.Settings", "SettingChanged",
                                       "/org/freedesktop/portal/desktop", kAppearance,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_changed, nullptr, nullptr);
}

}  // namespace tarnvale
