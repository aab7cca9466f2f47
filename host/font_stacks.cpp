/*
 * Turns CSS font-family lists into lists that name just the families fontconfig would match, and
 * wraps them as a style sheet. resolved_font_style_sheet cuts its input into declarations and
 * hands each custom property's value to resolve_font_stack, which parses it with font_families,
 * keeps generic keywords and puts the other names through drawn_family. An empty string means
 * "nothing usable" at every level: a family is skipped, a stack gets no rule, and no rules give no
 * sheet. Nothing is kept between calls here, and the lookups use fontconfig's current
 * configuration.
 */
#include "font_stacks.hpp"

#include <fontconfig/fontconfig.h>
#include <glib.h>

#include <array>
#include <memory>

namespace tarnvale {
namespace {

struct PatternFree {
    void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool is_generic(std::string_view name) {
    constexpr std::array<std::string_view, 5> kGeneric = {"serif", "sans-serif", "monospace",
                                                          "cursive", "fantasy"};
    // The sizes are compared first because a string_view has no terminator, and a prefix such as
    // "sans" must not pass for "sans-serif".
    for (std::string_view generic : kGeneric) {
        if (name.size() == generic.size() &&
            g_ascii_strncasecmp(name.data(), generic.data(), name.size()) == 0)
            return true;
    }
    return false;
}

bool same_name(const char* a, const char* b) { return g_ascii_strcasecmp(a, b) == 0; }

// The returned text belongs to `pattern` and is valid only while that pattern lives; null when
// there is no family at `index`.
const char* family_at(FcPattern* pattern, int index) {
    FcChar8* family = nullptr;
    if (FcPatternGetString(pattern, FC_FAMILY, index, &family) != FcResultMatch) return nullptr;
    return reinterpret_cast<const char*>(family);
}

// Whether the user's configuration binds `family` to the requested name strongly (or as the
// same), as the metric-compatible substitutes are: the engine accepts such a match as the family.
bool strongly_bound(FcPattern* configured, const char* family) {
    // Bindings are reachable only through the iterator calls, which is why FcPatternGetString does
    // not serve here. The values read are borrowed from the pattern and must not be destroyed.
    FcPatternIter iter;
    if (!FcPatternFindIter(configured, &iter, FC_FAMILY)) return false;
    int count = FcPatternIterValueCount(configured, &iter);
    for (int i = 0; i < count; ++i) {
        FcValue value;
        FcValueBinding binding = FcValueBindingWeak;
        if (FcPatternIterGetValue(configured, &iter, i, &value, &binding) != FcResultMatch)
            continue;
        if (value.type == FcTypeString && binding != FcValueBindingWeak &&
            same_name(reinterpret_cast<const char*>(value.u.s), family))
            return true;
    }
    return false;
}

// The family the engine draws a named family with, as fontconfig names it; empty when the engine
// would pass on to the next one. The engine takes fontconfig's match only when it is the family
// asked for after the user's configuration, or bound strongly to it.
std::string drawn_family(const std::string& name) {
    Pattern pattern(FcPatternCreate());
    if (!pattern) return {};
    FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue);
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    // Read after the substitutions, so a rule that puts another family ahead of the requested one
    // changes what the match is compared with.
    const char* configured = family_at(pattern.get(), 0);
    FcResult result = FcResultNoMatch;
    // fontconfig returns the nearest font even when the family is absent, so getting a match
    // proves nothing until its name is compared below.
    Pattern match(FcFontMatch(nullptr, pattern.get(), &result));
    if (!match || !configured) return {};
    const char* matched = family_at(match.get(), 0);
    if (!matched) return {};
    // The return copies `matched` into a std::string before `match`, which owns the text, is
    // destroyed.
    if (same_name(configured, matched) || strongly_bound(pattern.get(), matched)) return matched;
    return {};
}

std::string css_string(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

}  // namespace

// For example, `'Fira Code', DejaVu   Sans, serif` gives Fira Code, DejaVu Sans and serif, with
// only the last one generic.
std::vector<FontFamily> font_families(std::string_view stack) {
    std::vector<FontFamily> families;
    std::size_t i = 0;
    while (i < stack.size()) {
        while (i < stack.size() && (is_space(stack[i]) || stack[i] == ',')) ++i;
        if (i == stack.size()) break;
        if (stack[i] == '"' || stack[i] == '\'') {
            char quote = stack[i++];
            std::string name;
            while (i < stack.size() && stack[i] != quote) {
                // The character after a backslash is taken as it stands, so an escaped quote does
                // not end the name.
                if (stack[i] == '\\' && i + 1 < stack.size()) ++i;
                name += stack[i++];
            }
            // Steps over the closing quote. If there was none, i becomes size() + 1, which the `<`
            // tests still read as the end.
            ++i;
            while (i < stack.size() && stack[i] != ',') ++i;
            // Quoted names are never generic: "serif" in quotes is looked up as a family of that
            // name.
            if (!name.empty()) families.push_back({std::move(name), false});
            continue;
        }
        std::string name;
        bool space = false;
        for (; i < stack.size() && stack[i] != ','; ++i) {
            if (is_space(stack[i])) {
                // A space is only noted here and written before the next character, so leading and
                // trailing white space never enters the name.
                space = !name.empty();
                continue;
            }
            if (space) name += ' ';
            space = false;
            name += stack[i];
        }
        if (!name.empty()) {
            // Worked out before the push, because the braces would move `name` away before a later
            // element could read it.
            bool generic = is_generic(name);
            families.push_back({std::move(name), generic});
        }
    }
    return families;
}

std::string resolve_font_stack(std::string_view stack) {
    std::string resolved;
    std::vector<std::string> seen;
    for (const FontFamily& family : font_families(stack)) {
        std::string css;
        if (family.generic) {
            // Left unquoted, since quotes would turn the keyword into an ordinary family name.
            css = family.name;
        } else {
            std::string drawn = drawn_family(family.name);
            if (drawn.empty()) continue;
            css = css_string(drawn);
        }
        // A second family that resolves to one already listed adds nothing.
        bool repeated = false;
        for (const std::string& earlier : seen) repeated = repeated || earlier == css;
        if (repeated) continue;
        seen.push_back(css);
        if (!resolved.empty()) resolved += ", ";
        resolved += css;
    }
    return resolved;
}

std::string resolved_font_style_sheet(std::string_view declarations) {
    std::string rules;
    std::size_t start = 0;
    while (start < declarations.size()) {
        std::size_t end = declarations.find(';', start);
        if (end == std::string_view::npos) end = declarations.size();
        std::string_view declaration = declarations.substr(start, end - start);
        // Moved on before the checks below, so that each `continue` goes to the next declaration
        // instead of looping on this one.
        start = end + 1;
        std::size_t colon = declaration.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = declaration.substr(0, colon);
        while (!name.empty() && is_space(name.front())) name.remove_prefix(1);
        while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
        if (!name.starts_with("--")) continue;
        std::string stack = resolve_font_stack(declaration.substr(colon + 1));
        if (stack.empty()) continue;
        rules += "  " + std::string(name) + ": " + stack + " !important;\n";
    }
    // A user sheet's important declarations come before the page's own, whatever their order.
    return rules.empty() ? std::string() : ":root {\n" + rules + "}\n";
}

}  // namespace tarnvale
