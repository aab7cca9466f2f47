#pragma once

namespace tarnvale {

enum class ColorScheme { no_preference, prefer_dark, prefer_light };

// Asks the desktop portal on the session bus for the user's colour-scheme preference. No bus, no
// portal or an unknown answer all mean no preference.
ColorScheme read_desktop_color_scheme();

// Applies a preference as GTK's dark-theme setting, which the web view passes on to the page's
// prefers-color-scheme. No preference leaves GTK's own default, or returns to it.
void apply_color_scheme(ColorScheme scheme);

// Applies each later change of the preference that the desktop portal announces (its
// SettingChanged signal), for the rest of the run. Without a bus or a portal nothing changes.
void follow_desktop_color_scheme();

}  // namespace tarnvale
