/*
 * Splits URLs and patterns into the same components and compares them one by one. libcurl takes
 * the URLs apart, while patterns are cut up by hand because they may hold wildcards. Matching
 * works only if both sides spell a component alike: scheme and host in lower case, and a default
 * port as "". A scope parses its entries once, when it is created, and then asks the deny list
 * before the allow list for each URL.
 */
#include "url_pattern.hpp"

#include <algorithm>
#include <cctype>

#include "text.hpp"

namespace tarnvale {
namespace {

// A component the URL lacks comes back as an empty string rather than a failure, so the matcher
// can compare it like any other. Other libcurl errors are passed on as text.
Result<std::string> get_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* raw = nullptr;
    CURLUcode rc = curl_url_get(url, part, &raw, flags);
    // libcurl allocates the string, so it is owned before the return code is looked at and is
    // freed on every path; the result is a copy.
    Owned<char, curl_free> value(raw);
    if (rc == CURLUE_OK) return std::string(value.get());
    switch (rc) {
        case CURLUE_NO_USER:
        case CURLUE_NO_PASSWORD:
        case CURLUE_NO_HOST:
        case CURLUE_NO_PORT:
        case CURLUE_NO_QUERY:
        case CURLUE_NO_FRAGMENT:
            return std::string();
        default:
            return Result<std::string>::failure(curl_url_strerror(rc));
    }
}

// A URL Pattern component with "*" as its only wildcard: "*" matches any run of characters, "/"
// included; "\" takes the next character literally.
bool component_pattern_matches(std::string_view pattern, std::string_view text) {
    // p walks the pattern and t the text. star is the pattern position just after the latest "*",
    // and resume is where the text after its run starts. On a mismatch the run grows by one
    // character and matching restarts there. For "a*bc" and "abbc", "c" fails against the second
    // "b", so the run becomes "b" and "bc" then matches the rest.
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = ++p;
            resume = t;
            continue;
        }
        if (p < pattern.size()) {
            // For an escaped character q points behind the backslash, and p then skips both, so
            // the star of "\*" never reaches the wildcard branch above. A backslash at the very
            // end has nothing to escape and stands for itself.
            std::size_t q = pattern[p] == '\\' && p + 1 < pattern.size() ? p + 1 : p;
            if (pattern[q] == text[t]) {
                p = q + 1;
                ++t;
                continue;
            }
        }
        if (star == std::string_view::npos) return false;
        p = star;
        t = ++resume;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// URL Pattern syntax beyond plain text and "*" (named groups, regular expressions, groups and
// modifiers) is not supported; refusing it keeps an entry from meaning more than it says.
bool has_unsupported_syntax(std::string_view component) {
    for (std::size_t i = 0; i < component.size(); ++i) {
        char c = component[i];
        // The escaped character is skipped, so a literal plus sign in a path can be written as
        // "\+".
        if (c == '\\') {
            ++i;
            continue;
        }
        if (c == ':' || c == '(' || c == ')' || c == '{' || c == '}' || c == '+' || c == '?')
            return true;
    }
    return false;
}

// Scheme, host and port are compared with ==, not with the wildcard matcher, so a backslash is
// refused along with "*". Hosts are checked with a set that lacks ":", because an IPv6 address
// contains colons.
bool is_literal(std::string_view component, std::string_view special = "*\\:(){}+?") {
    return component.find_first_of(special) == std::string_view::npos;
}

// These must agree with the ports libcurl drops under CURLU_NO_DEFAULT_PORT. Otherwise a pattern
// with its default port written out would keep the number while the URL reads as "".
std::string_view default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "ftp") return "21";
    return "";
}

}  // namespace

Result<ParsedUrl> ParsedUrl::parse(std::string_view text) {
    ParsedUrl url;
    url.handle_.reset(curl_url());
    if (!url.handle_) return Result<ParsedUrl>::failure("out of memory");
    // A string_view need not end in a NUL, which libcurl requires, so the text is copied.
    std::string owned(text);
    CURLUcode rc =
        curl_url_set(url.handle_.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK)
        return Result<ParsedUrl>::failure("invalid url " + owned + ": " + curl_url_strerror(rc));
    return read_components(std::move(url), owned);
}

Result<ParsedUrl> ParsedUrl::resolve(std::string_view reference, const ParsedUrl& base) {
    ParsedUrl url;
    url.handle_.reset(curl_url_dup(base.handle()));
    if (!url.handle_) return Result<ParsedUrl>::failure("out of memory");
    std::string owned(reference);
    // The flags libcurl itself resolves a Location with.
    CURLUcode rc = curl_url_set(url.handle_.get(), CURLUPART_URL, owned.c_str(),
                                CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK)
        return Result<ParsedUrl>::failure("invalid url " + owned + ": " + curl_url_strerror(rc));
    return read_components(std::move(url), owned);
}

// Gives an empty string when libcurl cannot assemble the URL, so the reason is lost to the caller.
std::string ParsedUrl::text() const {
    auto whole = get_part(handle_.get(), CURLUPART_URL);
    return whole ? whole.value() : std::string();
}

Result<ParsedUrl> ParsedUrl::read_components(ParsedUrl url, const std::string& owned) {
    struct Field {
        std::string* target;
        CURLUPart part;
        unsigned int flags;
    };
    // The targets point into this function's own url, so the table is valid only until it is
    // returned. No flag asks for decoding, so path and query keep their percent-encoding and a
    // pattern has to be written in that form too. The port flag makes ":443" on https read as
    // missing, that is "".
    const Field fields[] = {
        {&url.scheme_, CURLUPART_SCHEME, 0},
        {&url.username_, CURLUPART_USER, 0},
        {&url.password_, CURLUPART_PASSWORD, 0},
        {&url.host_, CURLUPART_HOST, 0},
        {&url.port_, CURLUPART_PORT, CURLU_NO_DEFAULT_PORT},
        {&url.path_, CURLUPART_PATH, 0},
        {&url.query_, CURLUPART_QUERY, 0},
        {&url.fragment_, CURLUPART_FRAGMENT, 0},
    };
    for (const Field& field : fields) {
        auto value = get_part(url.handle_.get(), field.part, field.flags);
        if (!value)
            return Result<ParsedUrl>::failure("invalid url " + owned + ": " + value.error());
        *field.target = std::move(value.value());
    }
    url.scheme_ = lower_ascii(url.scheme_);
    url.host_ = lower_ascii(url.host_);
    return url;
}

Result<UrlPattern> UrlPattern::parse(std::string_view text) {
    auto fail = [&](std::string_view why) {
        return Result<UrlPattern>::failure("invalid URL pattern " + std::string(text) + ": " +
                                           std::string(why));
    };
    UrlPattern pattern;
    std::size_t scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return fail("no scheme and host");
    pattern.scheme_ = lower_ascii(text.substr(0, scheme_end));
    std::string_view rest = text.substr(scheme_end + 3);

    // The authority is cut off before "@" and ":" are searched for, so those characters in a path
    // or query cannot be taken for user-info or a port.
    std::size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

    // User-info left out of a pattern is a wildcard, as in the URL Pattern standard.
    pattern.username_ = "*";
    pattern.password_ = "*";
    // Once user-info is given, it no longer acts as a wildcard: "user@" leaves the password
    // pattern empty, which matches only a URL without a password.
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        std::size_t colon = userinfo.find(':');
        pattern.username_ = std::string(userinfo.substr(0, colon));
        pattern.password_ =
            colon == std::string_view::npos ? "" : std::string(userinfo.substr(colon + 1));
    }

    std::string_view host = authority;
    std::string_view port;
    // A colon with a "]" after it lies inside an IPv6 address. "[::1]" is therefore all host,
    // while "[::1]:3000" splits into "[::1]" and "3000".
    std::size_t port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos &&
        authority.find(']', port_colon) == std::string_view::npos) {
        host = authority.substr(0, port_colon);
        port = authority.substr(port_colon + 1);
    }
    if (host.empty()) return fail("no host");
    if (!is_literal(pattern.scheme_) || !is_literal(host, "*\\(){}+?") || !is_literal(port))
        return fail("scheme, host and port must be literal");
    // all_of holds for an empty range, so a pattern without a port passes. The unsigned char
    // parameter keeps isdigit within its defined range.
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
        return fail("port is not a number");
    pattern.host_ = lower_ascii(host);
    // A pattern without a port matches only the default port, so both read as "".
    pattern.port_ = port == default_port(pattern.scheme_) ? "" : std::string(port);

    // The fragment is split off first because a "?" after "#" belongs to it. "/x?a=1#top" gives
    // path "/x", query "a=1" and fragment "top".
    std::size_t hash_at = rest.find('#');
    std::string_view before_hash = rest.substr(0, hash_at);
    std::string_view hash = hash_at == std::string_view::npos ? "" : rest.substr(hash_at + 1);
    std::size_t query_at = before_hash.find('?');
    std::string_view path = before_hash.substr(0, query_at);
    std::string_view query =
        query_at == std::string_view::npos ? "" : before_hash.substr(query_at + 1);

    if (has_unsupported_syntax(path) || has_unsupported_syntax(query) ||
        has_unsupported_syntax(hash) || has_unsupported_syntax(pattern.username_) ||
        has_unsupported_syntax(pattern.password_))
        return fail("only literal text and * are supported");

    pattern.path_ = path.empty() || path == "/" ? "*" : std::string(path);
    pattern.query_ = query.empty() ? "*" : std::string(query);
    pattern.fragment_ = hash.empty() ? "*" : std::string(hash);
    return pattern;
}

// The exact comparisons hold only because both parsers have already lowered scheme and host and
// emptied the default port.
bool UrlPattern::matches(const ParsedUrl& url) const {
    return url.scheme() == scheme_ && url.host() == host_ && url.port() == port_ &&
           component_pattern_matches(username_, url.username()) &&
           component_pattern_matches(password_, url.password()) &&
           component_pattern_matches(path_, url.path()) &&
           component_pattern_matches(query_, url.query()) &&
           component_pattern_matches(fragment_, url.fragment());
}

Result<UrlScope> UrlScope::create(const std::vector<std::string>& allow,
                                  const std::vector<std::string>& deny) {
    UrlScope scope;
    // Both lists go through the same loop, and the address of the current one tells where the
    // pattern belongs. The first entry that fails to parse fails the whole scope, so a scope is
    // never built with a rule missing.
    for (const auto* list : {&allow, &deny}) {
        for (const std::string& entry : *list) {
            auto pattern = UrlPattern::parse(entry);
            if (!pattern) return Result<UrlScope>::failure(pattern.error());
            (list == &allow ? scope.allow_ : scope.deny_).push_back(std::move(pattern.value()));
        }
    }
    return scope;
}

bool UrlScope::admits(const ParsedUrl& url) const {
    auto matches = [&](const UrlPattern& p) { return p.matches(url); };
    // any_of is false for an empty list, so an empty deny list refuses nothing and an empty allow
    // list admits nothing.
    if (std::any_of(deny_.begin(), deny_.end(), matches)) return false;
    return std::any_of(allow_.begin(), allow_.end(), matches);
}

bool UrlScope::admits(std::string_view url) const {
    // A URL that does not parse cannot be tested, and a failed test is no match.
    auto parsed = ParsedUrl::parse(url);
    return parsed && admits(parsed.value());
}

}  // namespace tarnvale
