#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnvale {

struct FontFamily {
    std::string name;
    // An unquoted generic keyword (serif, sans-serif, monospace, cursive, fantasy), which the
    // engine resolves through fontconfig's own defaults.
    bool generic = false;

    bool operator==(const FontFamily&) const = default;
};

// The families of a CSS font-family list, in order: quoted names unquoted, unquoted names with
// the white space inside them made one space.
std::vector<FontFamily> font_families(std::string_view stack);

// `stack` reduced to the families that the engine would draw with on this system, as CSS: each
// family that fontconfig has by that name (or binds strongly to it, as metric-compatible
// substitutes are), named as fontconfig names it, in the stack's order; generic keywords kept.
// The engine looks each missing family up again for every size, weight and feature set it draws,
// and always passes on to the next one; the reduced stack draws the same glyphs at once. Empty
// when no family of the stack resolves, for the stack to be left as it is.
std::string resolve_font_stack(std::string_view stack);

// A user style sheet that sets, on the root element, each custom property of `declarations`
// ("--name: stack;" repeated) to its resolved stack, over the page's own values. Empty when
// none resolves.
std::string resolved_font_style_sheet(std::string_view declarations);

}  // namespace tarnvale
