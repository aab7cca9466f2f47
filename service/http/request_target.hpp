#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnvale::service {

// A request target in origin form, split at its first "?". Both parts are still encoded.
struct RequestTarget {
    std::string_view path;
    std::string_view query;
};

// Absent unless the target starts with "/" (absolute and authority forms are not served).
std::optional<RequestTarget> split_target(std::string_view target);

// The path part of a target, whatever its form.
std::string_view path_of(std::string_view target);

bool is_api_path(std::string_view path);
// Whether the router answers the path: the API and the health checks.
bool is_routed_path(std::string_view path);

// Form-encoded query parameters, each name and value percent-decoded once and '+' read as a
// space. A name given twice keeps its first value; empty pairs are skipped.
std::map<std::string, std::string> parse_query(std::string_view query);

// The token of an Authorization value "Bearer <token>" (the scheme in any case, blanks around
// the token ignored), or absent.
std::optional<std::string> bearer_token(std::string_view header);

}  // namespace tarnvale::service
