/*
 * Judges text from requests: lengths, storable characters, e-mail addresses, ISO date-times and
 * JSON bodies. Nothing here keeps state, so calls can come in any order. The predicates answer yes
 * or no and leave the reply to the caller, while the two JSON functions return either a value or a
 * 400 reply ready to pass on.
 */
#include "accounts/validation.hpp"

#include <algorithm>
#include <cctype>

#include "text.hpp"

namespace tarnvale::service {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_label_char(char c) { return is_ascii_alnum(c) || c == '-'; }

bool is_local_char(char c) {
    if (is_ascii_alnum(c)) return true;
    static constexpr std::string_view allowed = "!#$%&'*+-/=?^_`{|}~.";
    return allowed.find(c) != std::string_view::npos;
}

bool valid_domain(std::string_view domain) {
    if (domain.empty() || domain.size() > 253) return false;
    size_t labels = 0;
    std::string_view last;
    size_t start = 0;
    // The bound includes domain.size() so that a trailing dot yields one more, empty label: in
    // "example.com." start reaches 12, the size, and the name is refused. Without that dot start
    // ends at size + 1 and the loop stops.
    while (start <= domain.size()) {
        size_t end = domain.find('.', start);
        if (end == std::string_view::npos) end = domain.size();
        std::string_view label = domain.substr(start, end - start);
        // The empty test must come first, as front() and back() are undefined on an empty view.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(), is_label_char)) {
            return false;
        }
        ++labels;
        last = label;
        start = end + 1;
    }
    // Refuses a single name such as localhost and, since the last label must be all letters, a
    // dotted IPv4 number.
    return labels >= 2 && last.size() >= 2 && std::all_of(last.begin(), last.end(), [](char c) {
               return std::isalpha(static_cast<unsigned char>(c));
           });
}

// Reads `count` digits at `pos` as a number, or -1.
int digits(std::string_view text, size_t pos, size_t count) {
    // This check lets is_iso_date_time ask for fields before it has looked at the length.
    if (pos + count > text.size()) return -1;
    int value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (!is_digit(text[i])) return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// The month must be 1 to 12, since it indexes the table. 2000 is a leap year, 1900 is not.
int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

std::size_t character_count(std::string_view utf8) {
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
        // UTF-8 continuation bytes have the form 10xxxxxx, so counting the others counts
        // characters: C3 A9 counts once.
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::size_t utf16_length(std::string_view utf8) {
    std::size_t units = 0;
    for (char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) ++units;
        // A lead byte from 0xF0 up starts a character that UTF-16 writes as two units: F0 9F 98 80
        // gives 2, E2 82 AC gives 1.
        if (byte >= 0xF0) ++units;
    }
    return units;
}

bool is_storable_text(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative without the cast and count as
        // control characters.
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7F;
    });
}

bool is_valid_email(std::string_view email) {
    if (email.size() > 254) return false;
    const size_t at = email.find('@');
    if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) {
        return false;
    }
    const std::string_view local = email.substr(0, at);
    if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
        local.find("..") != std::string_view::npos ||
        !std::all_of(local.begin(), local.end(), is_local_char)) {
        return false;
    }
    // With nothing after the @ this passes an empty view, which valid_domain refuses.
    return valid_domain(email.substr(at + 1));
}

bool is_iso_date_time(std::string_view t) {
    const int year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
    // The size test stands first to keep the indexing after it in range.
    if (t.size() < 19 || year < 0 || t[4] != '-' || t[7] != '-' || t[10] != 'T') return false;
    // The month range is tested before days_in_month uses it. A field that is not digits is -1 and
    // fails here.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
    const int hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
    // Second 60 is allowed because ISO 8601 writes a leap second that way.
    if (t[13] != ':' || t[16] != ':' || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 60) {
        return false;
    }
    size_t pos = 19;
    if (pos < t.size() && t[pos] == '.') {
        const size_t start = ++pos;
        while (pos < t.size() && is_digit(t[pos])) ++pos;
        if (pos == start || pos - start > 9) return false;
    }
    if (pos == t.size()) return true;
    if (t[pos] == 'Z') return pos + 1 == t.size();
    if (t[pos] != '+' && t[pos] != '-') return false;
    const int zone_hour = digits(t, pos + 1, 2), zone_minute = digits(t, pos + 4, 2);
    // An offset such as +05:30 takes exactly six characters, and comparing the size first keeps
    // t[pos + 3] in range.
    return pos + 6 == t.size() && t[pos + 3] == ':' && zone_hour >= 0 && zone_hour <= 23 &&
           zone_minute >= 0 && zone_minute <= 59;
}

Checked<nlohmann::json> parse_json_object(const std::string& body) {
    // The last argument turns exceptions off, so bad JSON comes back as a discarded value.
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return refuse(400, "The request body is not valid JSON");
    if (!parsed.is_object()) return refuse(400, "The request body must be a JSON object");
    return parsed;
}

Checked<std::optional<std::string>> optional_text_field(const nlohmann::json& object,
                                                        const char* name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return refuse(400, std::string(name) + " must be a string");
    return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace tarnvale::service
