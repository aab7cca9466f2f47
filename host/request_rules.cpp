/*
 * Decides what an HTTP request from a page may contain and assembles the headers it leaves with.
 * The checks for methods and header names share one token test, and they return a failure text
 * where the other functions answer with plain values. Building the outgoing list silently drops
 * forbidden names instead of failing, and it doesn't run the method or header checks itself.
 * Header names are compared in lower case, so the tables and literals they are matched against
 * must be lower-case too.
 */
#include "request_rules.hpp"

#include <algorithm>
#include <cctype>

#include "text.hpp"

namespace tarnvale {
namespace {

// One row of the table that reason_phrase searches by halving; a row out of order could make other
// codes impossible to find.
struct ReasonPhrase {
    long code;
    std::string_view text;
};

// Sorted by code.
constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Takes unsigned char because isalnum is undefined for negative values, which a plain char above
// 0x7f may have.
bool is_tchar(unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty text is no token, and a space or colon ends the match: "X-Test" passes, "X Test" does
// not.
bool is_token(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return is_tchar(c); });
}

}  // namespace

// Checks the form only, so an unknown method such as "FOO" passes, and the case is left as given.
Status check_method(std::string_view method) {
    if (is_token(method)) return success();
    return Status::failure("invalid HTTP method: " + std::string(method));
}

Status check_header(std::string_view name, std::string_view value) {
    if (!is_token(name)) return Status::failure("invalid HTTP header name: " + std::string(name));
    // Line breaks, NUL and other control characters are refused, since a line break would end the
    // header early. Tab, printable ASCII and bytes from 0x80 up pass, and so does an empty value.
    bool value_ok = std::all_of(value.begin(), value.end(), [](unsigned char c) {
        return c == '\t' || (c >= 0x20 && c != 0x7f);
    });
    if (!value_ok) return Status::failure("invalid HTTP header value for " + std::string(name));
    return success();
}

bool is_forbidden_header(std::string_view name) {
    static constexpr std::string_view kForbidden[] = {"accept-charset",
                                                      "accept-encoding",
                                                      "access-control-request-headers",
                                                      "access-control-request-method",
                                                      "connection",
                                                      "content-length",
                                                      "cookie",
                                                      "cookie2",
                                                      "date",
                                                      "dnt",
                                                      "expect",
                                                      "host",
                                                      "keep-alive",
                                                      "origin",
                                                      "referer",
                                                      "set-cookie",
                                                      "te",
                                                      "trailer",
                                                      "transfer-encoding",
                                                      "upgrade",
                                                      "via"};
    // Entries in the table must be lower-case, because only the name asked about is converted. The
    // two prefixes cover whole families, so "Sec-Fetch-Mode" is forbidden without a row of its
    // own.
    std::string lower = lower_ascii(name);
    if (lower.starts_with("proxy-") || lower.starts_with("sec-")) return true;
    return std::find(std::begin(kForbidden), std::end(kForbidden), lower) != std::end(kForbidden);
}

std::string_view reason_phrase(long status) {
    // Finds the first row whose code is not below the status, which need not be an exact hit: 306
    // lands on the row for 307, fails the comparison and gives "". A status above 511 reaches the
    // end, which is tested before the row is read.
    auto found =
        std::lower_bound(std::begin(kReasonPhrases), std::end(kReasonPhrases), status,
                         [](const ReasonPhrase& row, long code) { return row.code < code; });
    return found != std::end(kReasonPhrases) && found->code == status ? found->text : "";
}

std::optional<std::string> scheme_of(std::string_view url) {
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(url[0])))
        return std::nullopt;
    std::string_view scheme = url.substr(0, colon);
    bool valid = std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
    if (!valid) return std::nullopt;
    return lower_ascii(scheme);
}

bool status_has_no_body(long status) {
    return status == 101 || status == 103 || status == 204 || status == 205 || status == 304;
}

// Only the names in the list are lowered, so lower_name must already be lower-case or it never
// matches.
bool has_header(const HeaderList& headers, std::string_view lower_name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return lower_ascii(h.first) == lower_name; });
}

HeaderList outgoing_headers(std::string_view method, const HeaderList& page_headers, bool has_body,
                            std::string_view user_agent, std::string_view origin) {
    HeaderList sent;
    for (const auto& [name, value] : page_headers) {
        // Drops a page's own content-length, accept-encoding and origin, so the values added below
        // have no rival.
        if (is_forbidden_header(name)) continue;
        sent.emplace_back(name, std::string(trim_http_whitespace(value)));
    }
    // Additions are gathered apart so that they follow the page's headers in the result.
    HeaderList added;
    // The method is compared exactly, so "post" in lower case gets no zero length.
    if ((method == "POST" || method == "PUT") && !has_body)
        added.emplace_back("content-length", "0");
    // Looks in the filtered list, where the page's range header survives because it is not a
    // forbidden name. A compressed reply would make the byte positions refer to the compressed
    // form.
    if (has_header(sent, "range")) added.emplace_back("accept-encoding", "identity");
    if (!has_header(sent, "user-agent")) added.emplace_back("user-agent", std::string(user_agent));
    added.emplace_back("origin", std::string(origin));
    sent.insert(sent.end(), added.begin(), added.end());
    return sent;
}

}  // namespace tarnvale
