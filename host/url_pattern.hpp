#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>
#include <vector>

#include "handles.hpp"
#include "result.hpp"

namespace tarnvale {

// An absolute URL as libcurl parses it. The HTTP service hands this very handle to libcurl
// (CURLOPT_CURLU), so the URL that the allow-list judged is the URL that is requested.
class ParsedUrl {
  public:
    static Result<ParsedUrl> parse(std::string_view url);
    // A reference (a redirection's Location) resolved against `base` as libcurl resolves it when
    // it follows the redirection.
    static Result<ParsedUrl> resolve(std::string_view reference, const ParsedUrl& base);

    // The whole URL as libcurl writes it.
    std::string text() const;

    // Components in URL Pattern terms: scheme and host lower-case, the port empty when it is the
    // scheme's default, the query and fragment without their leading "?" and "#".
    const std::string& scheme() const { return scheme_; }
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    const std::string& host() const { return host_; }
    const std::string& port() const { return port_; }
    const std::string& path() const { return path_; }
    const std::string& query() const { return query_; }
    const std::string& fragment() const { return fragment_; }

    CURLU* handle() const { return handle_.get(); }

  private:
    static Result<ParsedUrl> read_components(ParsedUrl url, const std::string& text);

    Owned<CURLU, curl_url_cleanup> handle_;
    std::string scheme_, username_, password_, host_, port_, path_, query_, fragment_;
};

// One allow-list entry in the URL Pattern syntax. Scheme, user-info, host and port are literal;
// path, query and fragment may use "*" as a wildcard. Named groups and regular expressions are
// not part of the subset and fail to parse.
class UrlPattern {
  public:
    static Result<UrlPattern> parse(std::string_view pattern);
    bool matches(const ParsedUrl& url) const;

  private:
    std::string scheme_, username_, password_, host_, port_, path_, query_, fragment_;
};

// Deny entries are tested first, then allow entries.
class UrlScope {
  public:
    static Result<UrlScope> create(const std::vector<std::string>& allow,
                                   const std::vector<std::string>& deny = {});
    bool admits(const ParsedUrl& url) const;
    bool admits(std::string_view url) const;

  private:
    std::vector<UrlPattern> allow_, deny_;
};

}  // namespace tarnvale
