#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "handles.hpp"
#include "result.hpp"

namespace tarnvale {

struct Notification {
    std::optional<std::string> title;
    std::optional<std::string> body;
    std::optional<std::string> icon;
    std::optional<std::string> sound;
    // The instrument the notification is about: it then offers "Open", which shows its quote.
    std::optional<std::string> symbol;
};

// The key of the action that a notification about a symbol offers beside the default one.
inline constexpr const char* kOpenAction = "open";

// The arguments of one Notify call (susssasa{sv}i), or why there are none.
Result<Owned<GVariant, g_variant_unref>> notify_arguments(const Notification& notification,
                                                          const std::string& app_name);

// One Notify call to org.freedesktop.Notifications on the session bus, waiting for its answer.
// Returns the server's notification id.
Result<std::uint32_t> send_notification(const Notification& notification,
                                        const std::string& app_name);

// The file name of the running program, used as application name and default icon.
std::string executable_name();

// Shows notifications without waiting for the server, and turns a click on "Open" (or on the
// notification itself) into a call of the open handler. The server sends its ActionInvoked signal
// to the connection that sent Notify alone, so one connection, the process's shared session bus
// connection, sends every notification and hears every answer on the main loop.
class NotificationService {
  public:
    using OpenQuote = std::function<void(const std::string& symbol)>;

    NotificationService();
    ~NotificationService();
    NotificationService(const NotificationService&) = delete;
    NotificationService& operator=(const NotificationService&) = delete;

    // Failures (no bus, no server) are dropped.
    void show(Notification notification);

    // Runs on the thread that created the service, which must run a GLib main loop.
    void on_open(OpenQuote open);

    // What the bus callbacks share with the service, which they may outlive.
    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace tarnvale
