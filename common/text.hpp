#pragma once

#include <string>
#include <string_view>

namespace tarnvale {

// Byte-wise text helpers shared by the host and the service. They treat text as ASCII and leave
// every other byte alone, so they are safe on input that is not UTF-8 at all.

// The value of one hexadecimal digit of either case, or -1.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes %XX escapes once; an escape that is not two hex digits is kept as it stands. With
// `plus_is_space` a '+' becomes a space, as in a form-encoded query. The result is bytes: an
// escape may spell anything, U+0000 and invalid UTF-8 included.
inline std::string percent_decode(std::string_view text, bool plus_is_space = false) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int high = hex_digit_value(text[i + 1]);
            const int low = hex_digit_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
    return out;
}

// A-Z to a-z; no other byte changes (whatever the locale, unlike std::tolower).
constexpr char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
inline std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower_ascii(c);
    return out;
}

// A letter or digit of ASCII (whatever the locale, unlike std::isalnum).
constexpr bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// a-z to A-Z; no other byte changes (whatever the locale, unlike std::toupper).
inline std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

namespace detail {
constexpr std::string_view trim_any(std::string_view text, std::string_view blanks) {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}
}  // namespace detail

// Without leading and trailing spaces and tabs: the optional whitespace around an HTTP field.
constexpr std::string_view trim_http_whitespace(std::string_view text) {
    return detail::trim_any(text, " \t");
}

// Without leading and trailing ASCII white space (space, tab, CR, LF, FF, VT): the blanks a
// person may type around a name or an address.
constexpr std::string_view trim_ascii_whitespace(std::string_view text) {
    return detail::trim_any(text, " \t\r\n\f\v");
}

// Appends `text` with the characters that mean something to HTML escaped: & < > always, and "
// with `quotes`, for a text that goes between an attribute's quotes.
inline void append_html_escaped(std::string& out, std::string_view text, bool quotes) {
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                if (quotes) {
                    out += "&quot;";
                    break;
                }
                [[fallthrough]];
            default:
                out += c;
        }
    }
}

// The text escaped for anywhere in an HTML document, between an attribute's quotes included.
inline std::string html_escaped(std::string_view text) {
    std::string out;
    append_html_escaped(out, text, true);
    return out;
}

}  // namespace tarnvale
