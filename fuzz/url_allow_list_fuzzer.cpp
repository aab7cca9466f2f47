// The host's URL allow-list. Input lines: a pattern, a URL, a reference resolved against that
// URL. The pattern is parsed and matched, and the program's own allow-list must admit nothing
// outside its origins, however the URL is spelled.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url_pattern.hpp"

namespace {

using namespace tarnvale;

void check(bool holds) {
    if (!holds) std::abort();
}

std::string_view next_line(std::string_view& rest) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return line;
}

const UrlScope& program_scope() {
    static const UrlScope scope =
        UrlScope::create({"https://api.tarnvale.app/*", "http://localhost:3000/*"}).value();
    return scope;
}

bool in_program_origins(const ParsedUrl& url) {
    return (url.scheme() == "https" && url.host() == "api.tarnvale.app" && url.port().empty()) ||
           (url.scheme() == "http" && url.host() == "localhost" && url.port() == "3000");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view pattern_text = next_line(rest);
    const std::string_view url_text = next_line(rest);
    const std::string_view reference = next_line(rest);

    const auto url = ParsedUrl::parse(url_text);
    if (const auto pattern = UrlPattern::parse(pattern_text); pattern && url) {
        pattern->matches(*url);
    }
    if (!url) {
        check(!program_scope().admits(url_text));
        return 0;
    }
    check(program_scope().admits(*url) == program_scope().admits(url_text));
    if (program_scope().admits(*url)) check(in_program_origins(*url));
    if (const auto resolved = ParsedUrl::resolve(reference, *url)) {
        if (program_scope().admits(*resolved)) check(in_program_origins(*resolved));
    }
    return 0;
}
