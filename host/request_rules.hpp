#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace tarnvale {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What a page's request may carry, as the web platform rules it, and what the reply reads as.
Status check_method(std::string_view method);
Status check_header(std::string_view name, std::string_view value);
bool is_forbidden_header(std::string_view name);  // the web platform's list, any case
std::string_view reason_phrase(long status);      // "" for a code without a standard phrase

// The scheme as the web platform reads it (letters, digits, "+", "-", "." up to the first ":"),
// lower-case; nothing when the text has none.
std::optional<std::string> scheme_of(std::string_view url);

// 101, 103, 204, 205 and 304 replies carry no body at all, not even an empty one.
bool status_has_no_body(long status);

bool has_header(const HeaderList& headers, std::string_view lower_name);

// The headers a request goes out with: the page's own in their order, less the forbidden ones and
// with their values trimmed, then those the host adds (a zero length for an empty POST or PUT,
// no compression for a range, its user-agent unless the page sent one, and always its origin).
HeaderList outgoing_headers(std::string_view method, const HeaderList& page_headers, bool has_body,
                            std::string_view user_agent, std::string_view origin);

}  // namespace tarnvale
