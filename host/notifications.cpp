/*
 * Turns a notification into a Notify call on the session bus and reads back the id from the reply.
 * show() moves the notification into a job for worker_; the job runs send_notification(), which
 * connects, builds the arguments and blocks until a reply or an error comes. Failures travel back
 * as a Result that show() drops, so a caller that needs the id or the error calls
 * send_notification() directly.
 */
#include "notifications.hpp"

#include <filesystem>
#include <system_error>

#include "session_bus.hpp"

namespace tarnvale {
namespace {

bool append_string(DBusMessageIter* iter, const std::string& text) {
    // libdbus wants the address of the value, here of the char pointer itself, hence the named
    // variable. It copies the bytes into the message, so the text need only outlive this call.
    const char* data = text.c_str();
    return dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &data);
}

// Builds the arguments of Notify (susssasa{sv}i). libdbus aborts the process on a string that is
// not UTF-8, so every text is checked first.
Status append_notify_arguments(DBusMessage* message, const std::string& app_name,
                               const std::string& icon, const std::string& summary,
                               const std::string& body, const std::optional<std::string>& sound) {
    for (const std::string* text : {&app_name, &icon, &summary, &body}) {
        if (!dbus_validate_utf8(text->c_str(), nullptr))
            return Status::failure("notification text is not UTF-8");
    }
    if (sound && !dbus_validate_utf8(sound->c_str(), nullptr))
        return Status::failure("notification text is not UTF-8");

    DBusMessageIter args;
    dbus_message_iter_init_append(message, &args);
    dbus_uint32_t replaces_id = 0;
    dbus_int32_t expire_timeout = -1;
    bool ok = append_string(&args, app_name) &&
              dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &replaces_id) &&
              append_string(&args, icon) && append_string(&args, summary) &&
              append_string(&args, body);

    DBusMessageIter actions;
    // Opened and closed with nothing inside: the empty array must still be there for the arguments
    // to match the signature.
    ok = ok && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &actions) &&
         dbus_message_iter_close_container(&args, &actions);

    DBusMessageIter hints;
    // A sound "bell" gives one entry, "sound-name" to a variant holding "bell"; without a sound
    // the dictionary stays empty but is still sent.
    ok = ok && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &hints);
    if (ok && sound) {
        DBusMessageIter entry, variant;
        ok = dbus_message_iter_open_container(&hints, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
             append_string(&entry, "sound-name") &&
             dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant) &&
             append_string(&variant, *sound) &&
             dbus_message_iter_close_container(&entry, &variant) &&
             dbus_message_iter_close_container(&hints, &entry);
    }
    ok = ok && dbus_message_iter_close_container(&args, &hints) &&
         dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &expire_timeout);
    // A failed append leaves the message half built, so send_notification() returns on this status
    // before sending.
    if (!ok) return Status::failure("out of memory");
    return success();
}

}  // namespace

std::string executable_name() {
    std::error_code error;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || exe.filename().empty()) return "tarnvale";
    return exe.filename().string();
}

Result<std::uint32_t> send_notification(const Notification& notification,
                                        const std::string& app_name) {
    using Sent = Result<std::uint32_t>;
    Result<PrivateBusConnection> connection = connect_session_bus();
    if (!connection) return Sent::failure(connection.error());

    BusMessage call(dbus_message_new_method_call("org.freedesktop.Notifications",
                                                 "/org/freedesktop/Notifications",
                                                 "org.freedesktop.Notifications", "Notify"));
    if (!call) return Sent::failure("out of memory");
    // The defaults replace only absent fields: an empty title stays empty, while a missing icon
    // becomes the program's name.
    Status built =
        append_notify_arguments(call.get(), app_name, notification.icon.value_or(app_name),
                                notification.title.value_or("Tarnvale"),
                                notification.body.value_or(""), notification.sound);
    if (!built) return Sent::failure(built.error());

    BusError error;
    BusMessage reply(dbus_connection_send_with_reply_and_block(
        connection->get(), call.get(), DBUS_TIMEOUT_USE_DEFAULT, error.get()));
    // An error reply from the server also arrives here as null, with its text in error. Past this
    // check error is still unset, as libdbus requires for its reuse below.
    if (!reply) return Sent::failure(error.text());
    dbus_uint32_t id = 0;
    if (!dbus_message_get_args(reply.get(), error.get(), DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID))
        return Sent::failure(error.text());
    return static_cast<std::uint32_t>(id);
}

NotificationService::NotificationService() : app_name_(executable_name()) {}

// The job reads app_name_ through this, so the service must outlive its queued jobs.
void NotificationService::show(Notification notification) {
    // Nothing waits for the answer: a desktop without a notification server loses it.
    worker_.post([this, notification = std::move(notification)] {
        (void)send_notification(notification, app_name_);
    });
}

}  // namespace tarnvale
