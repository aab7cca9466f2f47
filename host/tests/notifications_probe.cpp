// Sends one notification the way the host does, for the notification test script:
//   notifications_probe [--queued] [--title T] [--body B] [--icon I] [--sound S] [--symbol Y]
// Prints the server's id and exits 0, or prints the failure and exits 1. With --queued it goes
// through NotificationService, which drops failures, and always exits 0.
#include <cstring>
#include <iostream>

#include "notifications.hpp"

int main(int argc, char** argv) {
    tarnvale::Notification notification;
    bool queued = false;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--queued") {
            queued = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::cerr << "missing value for " << flag << "\n";
            return 2;
        }
        std::string value = argv[++i];
        if (flag == "--title")
            notification.title = value;
        else if (flag == "--body")
            notification.body = value;
        else if (flag == "--icon")
            notification.icon = value;
        else if (flag == "--sound")
            notification.sound = value;
        else if (flag == "--symbol")
            notification.symbol = value;
        else {
            std::cerr << "unknown flag " << flag << "\n";
            return 2;
        }
    }
    if (queued) {
        tarnvale::NotificationService service;
        service.show(notification);
        return 0;
    }
    auto sent = tarnvale::send_notification(notification, tarnvale::executable_name());
    if (!sent) {
        std::cout << sent.error() << "\n";
        return 1;
    }
    std::cout << sent.value() << "\n";
    return 0;
}
