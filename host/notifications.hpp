#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "result.hpp"
#include "worker_pool.hpp"

namespace tarnvale {

struct Notification {
    std::optional<std::string> title;
    std::optional<std::string> body;
    std::optional<std::string> icon;
    std::optional<std::string> sound;
};

// One Notify call to org.freedesktop.Notifications on the session bus, waiting for its answer.
// Returns the server's notification id.
Result<std::uint32_t> send_notification(const Notification& notification,
                                        const std::string& app_name);

// The file name of the running program, used as application name and default icon.
std::string executable_name();

// Shows notifications from a worker thread; show() returns at once and failures are dropped.
class NotificationService {
  public:
    NotificationService();
    void show(Notification notification);

  private:
    std::string app_name_;
    WorkerPool worker_{1};
};

}  // namespace tarnvale
