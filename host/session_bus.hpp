#pragma once

#include <dbus/dbus.h>

#include <string>

#include "handles.hpp"
#include "result.hpp"

namespace tarnvale {

// libdbus requires a private connection to be closed before its last reference is dropped;
// unreferencing an open one leaks it and its socket.
void close_private_connection(DBusConnection* connection);

using PrivateBusConnection = Owned<DBusConnection, close_private_connection>;
using BusMessage = Owned<DBusMessage, dbus_message_unref>;

// A DBusError that frees its message.
class BusError {
  public:
    BusError() { dbus_error_init(&error_); }
    ~BusError() { dbus_error_free(&error_); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    DBusError* get() { return &error_; }
    std::string text() const { return error_.message ? error_.message : "D-Bus failure"; }

  private:
    DBusError error_;
};

// A private connection to the session bus: GTK and GIO keep a shared one of their own, which
// closing ours must not touch. A lost bus does not end the process.
Result<PrivateBusConnection> connect_session_bus();

}  // namespace tarnvale
