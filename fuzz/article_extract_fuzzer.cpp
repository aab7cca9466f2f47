// A publisher's page as the relay reads it: its bytes made UTF-8 under the media type named on
// the input's first line, then the story extracted. Whatever the page, the fragment is well
// formed as far as the reader's sanitiser cares: no element the extractor does not write, and
// only absolute http, https or mailto addresses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "market/upstream/article_extract.hpp"

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

const std::regex& written_tags() {
    static const std::regex re(
        "</?(p|h2|h3|h4|ul|ol|li|blockquote|pre|a|em|strong|code|br|sup|sub|figure|figcaption|"
        "img)( (href|src|alt)=\"[^\"<>]*\")*>");
    return re;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t line_end = input.find('\n');
    const std::string_view content_type =
        line_end == std::string_view::npos ? "" : input.substr(0, line_end);
    const std::string_view bytes =
        line_end == std::string_view::npos ? input : input.substr(line_end + 1);

    const std::string page = tarnvale::service::market::page_as_utf8(bytes, content_type);
    const auto body = tarnvale::service::market::extract_article(page, "https://wire.example/a/b");
    if (!body) return 0;
    const std::string& html = body->content_html;
    check(body->length > 0 && body->length <= html.size());
    for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
        const std::size_t end = html.find('>', at);
        check(end != std::string::npos);
        const std::string tag = html.substr(at, end - at + 1);
        check(std::regex_match(tag, written_tags()));
        static const std::regex attribute(" (href|src|alt)=\"([^\"]*)\"");
        for (std::sregex_iterator it(tag.begin(), tag.end(), attribute), done; it != done; ++it) {
            const std::string name = (*it)[1], value = (*it)[2];
            if (name == "alt") continue;
            check(value.starts_with("https://") || value.starts_with("http://") ||
                  (name == "href" && value.starts_with("mailto:")));
        }
    }
    return 0;
}
