/*
 * Opens session-bus connections whose handle closes them before dropping the reference, and turns
 * a libdbus error into a failure text instead of a null connection.
 */
#include "session_bus.hpp"

namespace tarnvale {

void close_private_connection(DBusConnection* connection) {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
}

Result<PrivateBusConnection> connect_session_bus() {
    BusError error;
    PrivateBusConnection connection(dbus_bus_get_private(DBUS_BUS_SESSION, error.get()));
    if (!connection) return Result<PrivateBusConnection>::failure(error.text());
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
    return connection;
}

}  // namespace tarnvale
