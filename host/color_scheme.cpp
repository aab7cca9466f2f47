/*
 * Reads the desktop's colour-scheme setting over D-Bus and maps its number to a preference, which
 * a separate step writes into GTK's settings. The read blocks its caller, for up to the timeout in
 * each of at most two calls. The write needs GTK to have a default display already.
 */
#include "color_scheme.hpp"

#include <gtk/gtk.h>

#include <cstdint>
#include <optional>

#include "session_bus.hpp"

namespace tarnvale {
namespace {

// Long enough for the session bus to start a portal that is not yet running.
constexpr int kCallTimeoutMs = 2500;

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
    // libdbus takes the address of each string pointer, so both need to be named variables.
    const char* ns = "org.freedesktop.appearance";
    const char* key = "color-scheme";
    if (!dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &ns, DBUS_TYPE_STRING, &key,
                                  DBUS_TYPE_INVALID)) {
        return std::nullopt;
    }
    BusError error;
    BusMessage reply(
        dbus_connection_send_with_reply_and_block(bus, call.get(), kCallTimeoutMs, error.get()));
    // A missing method, an absent portal and a timeout all look alike to the caller: no value.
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
    // Any failure of the first call leads here, so two timeouts add up to about 5 seconds.
    if (!value) value = call_settings(bus->get(), "Read");

    // A missing value becomes 0 and joins the unknown numbers in the default branch.
    switch (value.value_or(0)) {
        case 1:
            return ColorScheme::prefer_dark;
        case 2:
            return ColorScheme::prefer_light;
        default:
            return ColorScheme::no_preference;
    }
}

void apply_color_scheme(ColorScheme scheme) {
    if (scheme == ColorScheme::no_preference) return;
    // A light preference writes FALSE explicitly, overriding a dark setting GTK may already have.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 scheme == ColorScheme::prefer_dark ? TRUE : FALSE, nullptr);
}

}  // namespace tarnvale
