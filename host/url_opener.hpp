#pragma once

#include <optional>
#include <string_view>

#include "result.hpp"

namespace tarnvale {

// The opener's scope: "mailto:*", "tel:*", "http://*", "https://*", where "*" matches any run of
// characters and case matters. A named application is never admitted.
bool opener_admits(std::string_view url, std::optional<std::string_view> application = {});

// Checks the scope, then starts the first launcher of xdg-open, gio open, gnome-open, kde-open and
// wslview that can be started, without a shell. Returns once it has started; the child is reaped
// in the background. Fails with "Not allowed to open url <url>" or the last launcher's error.
Status open_url(std::string_view url, std::optional<std::string_view> application = {});

}  // namespace tarnvale
