#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnvale::service::market {

struct ArticleBody {
    std::string title;         // the page's headline, empty when it has none
    std::string content_html;  // the kept elements as an HTML fragment
    std::size_t length = 0;    // characters of text in the fragment
};

// A publisher's page in UTF-8: the charset named by the reply's media type or the page's own
// meta tag is converted; undeclared bytes that are not UTF-8 are read as Windows-1252, the
// encoding such pages nearly always turn out to be in.
std::string page_as_utf8(std::string_view bytes, std::string_view content_type);

// The story of a publisher's page (UTF-8), picked by how its blocks read: paragraphs of running
// text score, links and boilerplate containers (navigation, comments, share bars) count
// against, `article` and `main` count for. A story split into sibling blocks (sections, list
// items, live entries, a lead above the body) is joined back in the page's order. Links and
// figures' images in the fragment are made absolute against `page_url`; only http, https and
// (for links) mailto ones are kept. std::nullopt when no block reads like a story.
std::optional<ArticleBody> extract_article(std::string_view page, const std::string& page_url);

}  // namespace tarnvale::service::market
