#include "market/upstream/article_extract.hpp"

#include <gumbo.h>
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <regex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "market/upstream/http.hpp"
#include "text.hpp"

namespace tarnvale::service::market {
namespace {

// A story needs this much running text; less is a teaser, a gallery or an error page.
constexpr std::size_t kShortestStory = 250;
// Paragraphs shorter than this are captions, bylines and buttons, not text.
constexpr std::size_t kShortestParagraph = 25;
// A block beside the story's best block joins it when it holds at least this share of the best
// block's running text (by score), as reader modes join the parts of a story split in sections.
constexpr double kSiblingShare = 0.2;
// A paragraph beside the story's block joins it with this much text and few links: a lead or
// standfirst set above the body, a closing note below it.
constexpr std::size_t kSiblingParagraph = 80;
constexpr double kSiblingLinkShare = 0.25;
// How far the best block may widen to the block around it when that adds only a heading, a time
// or a figure: a section's body is widened to the section, so that its siblings are the others.
constexpr int kMostWidenings = 3;
constexpr std::size_t kWideningText = 100;

std::string charset_in(std::string_view text) {
    const std::string l = lower_ascii(text);
    const auto at = l.find("charset=");
    if (at == std::string::npos) return {};
    std::size_t start = at + 8;
    while (start < l.size() && (l[start] == '"' || l[start] == '\'' || l[start] == ' ')) ++start;
    std::size_t end = start;
    while (end < l.size() && (is_ascii_alnum(l[end]) || l[end] == '-' || l[end] == '_' ||
                              l[end] == ':' || l[end] == '.')) {
        ++end;
    }
    return l.substr(start, end - start);
}

// A sequence cut off at the end passes: pages are read up to a size bound.
bool is_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80             ? 0
                              : (c & 0xE0) == 0xC0 ? 1
                              : (c & 0xF0) == 0xE0 ? 2
                              : (c & 0xF8) == 0xF0 ? 3
                                                   : 4;
        if (n == 4) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if (i + k >= s.size()) return true;
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n + 1;
    }
    return true;
}

std::optional<std::string> convert(std::string_view bytes, const std::string& from) {
    iconv_t cd = iconv_open("UTF-8//IGNORE", from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::unique_ptr<void, int (*)(iconv_t)> closer(cd, &iconv_close);
    std::string out(bytes.size() * 3 + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char* to = out.data();
    std::size_t to_left = out.size();
    while (in_left > 0) {
        if (iconv(cd, &in, &in_left, &to, &to_left) != static_cast<std::size_t>(-1)) break;
        if (errno == EILSEQ && in_left > 0) {
            ++in;
            --in_left;
            continue;
        }
        break;
    }
    out.resize(out.size() - to_left);
    return out;
}

bool is_element(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT; }

const char* attribute(const GumboNode* n, const char* name) {
    if (!is_element(n)) return nullptr;
    const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
    return a ? a->value : nullptr;
}

// Containers that are never the story, whatever text they hold.
bool is_boilerplate_tag(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_SCRIPT:
        case GUMBO_TAG_STYLE:
        case GUMBO_TAG_NOSCRIPT:
        case GUMBO_TAG_NAV:
        case GUMBO_TAG_HEADER:
        case GUMBO_TAG_FOOTER:
        case GUMBO_TAG_ASIDE:
        case GUMBO_TAG_FORM:
        case GUMBO_TAG_IFRAME:
        case GUMBO_TAG_SVG:
        case GUMBO_TAG_BUTTON:
        case GUMBO_TAG_SELECT:
        case GUMBO_TAG_TEMPLATE:
        case GUMBO_TAG_OBJECT:
        case GUMBO_TAG_EMBED:
        case GUMBO_TAG_HEAD:
            return true;
        default:
            return false;
    }
}

const std::regex& unlikely_names() {
    static const std::regex re(
        "comment|footer|sidebar|sponsor|share|social|related|promo|newsletter|advert|"
        "cookie|banner|menu|breadcrumb|subscribe|masthead|popup|recommend|outbrain|taboola",
        std::regex::icase | std::regex::optimize);
    return re;
}

const std::regex& likely_names() {
    static const std::regex re("article|content|story|body|entry|main|post|text|caas",
                               std::regex::icase | std::regex::optimize);
    return re;
}

std::string names_of(const GumboNode* n) {
    std::string names;
    if (const char* c = attribute(n, "class")) names += c;
    names += ' ';
    if (const char* i = attribute(n, "id")) names += i;
    return names;
}

// Whether a subtree is left out altogether: boilerplate by its tag, or by names that say it is
// a comment section or share bar without also saying it is the story.
bool is_skipped(const GumboNode* n) {
    if (!is_element(n)) return false;
    const GumboTag tag = n->v.element.tag;
    if (is_boilerplate_tag(tag)) return true;
    if (tag == GUMBO_TAG_BODY || tag == GUMBO_TAG_ARTICLE || tag == GUMBO_TAG_MAIN) return false;
    if (attribute(n, "hidden")) return true;
    const std::string names = names_of(n);
    if (names.size() < 2) return false;
    return std::regex_search(names, unlikely_names()) && !std::regex_search(names, likely_names());
}

void collect_text(const GumboNode* n, std::string& out, std::size_t& in_links, bool in_link) {
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
        n->type == GUMBO_NODE_CDATA) {
        const std::size_t before = out.size();
        out += n->v.text.text;
        if (in_link) in_links += out.size() - before;
        return;
    }
    if (!is_element(n) || is_skipped(n)) return;
    const bool link = in_link || n->v.element.tag == GUMBO_TAG_A;
    const GumboVector& children = n->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
        collect_text(static_cast<const GumboNode*>(children.data[i]), out, in_links, link);
    }
}

std::size_t visible_chars(std::string_view text) {
    std::size_t n = 0;
    bool space = true;
    for (const char c : text) {
        const bool ws = std::isspace(static_cast<unsigned char>(c)) != 0;
        if (ws && space) continue;
        space = ws;
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

struct Score {
    double points = 0;
    int paragraphs = 0;
};

double name_weight(const GumboNode* n) {
    const std::string names = names_of(n);
    double w = 0;
    if (std::regex_search(names, likely_names())) w += 25;
    if (std::regex_search(names, unlikely_names())) w -= 25;
    return w;
}

double tag_weight(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_ARTICLE:
            return 30;
        case GUMBO_TAG_MAIN:
            return 15;
        case GUMBO_TAG_DIV:
        case GUMBO_TAG_SECTION:
            return 5;
        case GUMBO_TAG_TD:
        case GUMBO_TAG_BLOCKQUOTE:
            return 3;
        default:
            return 0;
    }
}

// Scores every paragraph's parent fully and its grandparent by half, as the classic
// readability heuristic does: the container with the most running text wins.
struct Scores {
    std::unordered_map<const GumboNode*, Score> blocks;
    std::unordered_map<const GumboNode*, double> paragraphs;
};

void score_paragraphs(const GumboNode* n, Scores& scores) {
    if (!is_element(n) || is_skipped(n)) return;
    const GumboTag tag = n->v.element.tag;
    if (tag == GUMBO_TAG_P || tag == GUMBO_TAG_PRE) {
        std::string text;
        std::size_t in_links = 0;
        collect_text(n, text, in_links, false);
        const std::size_t chars = visible_chars(text);
        if (chars < kShortestParagraph || in_links * 2 > text.size()) return;
        const double points = 1.0 + static_cast<double>(std::count(text.begin(), text.end(), ',')) +
                              std::min(3.0, static_cast<double>(chars) / 100.0);
        scores.paragraphs[n] = points;
        const GumboNode* parent = n->parent;
        if (parent && is_element(parent)) {
            scores.blocks[parent].points += points;
            scores.blocks[parent].paragraphs += 1;
            if (const GumboNode* grand = parent->parent; grand && is_element(grand)) {
                scores.blocks[grand].points += points / 2;
                scores.blocks[grand].paragraphs += 1;
            }
        }
        return;
    }
    const GumboVector& children = n->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
        score_paragraphs(static_cast<const GumboNode*>(children.data[i]), scores);
    }
}

// Runs of white space as one space, as a browser shows them.
std::string collapse_spaces(std::string_view text) {
    std::string out;
    bool space = false;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            space = true;
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    if (space) out += ' ';
    return out;
}

std::string trim_spaces(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    const auto first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first);
}

const char* kept_tag_name(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_P:
            return "p";
        case GUMBO_TAG_H2:
        case GUMBO_TAG_H1:
            return "h2";
        case GUMBO_TAG_H3:
            return "h3";
        case GUMBO_TAG_H4:
        case GUMBO_TAG_H5:
        case GUMBO_TAG_H6:
            return "h4";
        case GUMBO_TAG_UL:
            return "ul";
        case GUMBO_TAG_OL:
            return "ol";
        case GUMBO_TAG_LI:
            return "li";
        case GUMBO_TAG_BLOCKQUOTE:
            return "blockquote";
        case GUMBO_TAG_PRE:
            return "pre";
        case GUMBO_TAG_A:
            return "a";
        case GUMBO_TAG_EM:
        case GUMBO_TAG_I:
            return "em";
        case GUMBO_TAG_STRONG:
        case GUMBO_TAG_B:
            return "strong";
        case GUMBO_TAG_CODE:
            return "code";
        case GUMBO_TAG_BR:
            return "br";
        case GUMBO_TAG_SUP:
            return "sup";
        case GUMBO_TAG_SUB:
            return "sub";
        case GUMBO_TAG_FIGURE:
            return "figure";
        case GUMBO_TAG_FIGCAPTION:
            return "figcaption";
        case GUMBO_TAG_IMG:
            return "img";
        default:
            return nullptr;
    }
}

// An address of the page made absolute, when it is one a reader may follow or load.
std::optional<std::string> safe_address(const std::string& page_url, const char* value, bool mail) {
    const std::string address = value ? value : "";
    if (address.empty()) return std::nullopt;
    if (address.starts_with("mailto:")) return mail ? std::optional(address) : std::nullopt;
    auto absolute = upstream::resolve_url(page_url, address);
    if (!absolute || !(absolute->starts_with("https://") || absolute->starts_with("http://")))
        return std::nullopt;
    return absolute;
}

struct Writer {
    const std::string& page_url;
    std::string html;
    std::size_t length = 0;
    int figures = 0;  // open figure elements: only a figure's own image is kept

    void text(std::string_view raw, bool preformatted) {
        const std::string t = preformatted ? std::string(raw) : collapse_spaces(raw);
        if (t.empty()) return;
        length += visible_chars(t);
        append_html_escaped(html, t, false);
    }

    // A paragraph that is mostly links is a list of related stories, not text.
    static bool is_link_list(const GumboNode* n) {
        std::string text;
        std::size_t in_links = 0;
        collect_text(n, text, in_links, false);
        return visible_chars(text) == 0 || in_links * 2 > text.size();
    }

    void element(const GumboNode* n, bool preformatted) {
        if (is_skipped(n)) return;
        const GumboTag tag = n->v.element.tag;
        const char* name = kept_tag_name(tag);
        const bool block = tag == GUMBO_TAG_P || tag == GUMBO_TAG_LI || tag == GUMBO_TAG_UL ||
                           tag == GUMBO_TAG_OL || tag == GUMBO_TAG_BLOCKQUOTE;
        if (block && is_link_list(n)) return;
        if (tag == GUMBO_TAG_IMG) {
            image(n);
            return;
        }
        if (name) {
            html += '<';
            html += name;
            if (tag == GUMBO_TAG_A) {
                if (const auto href = safe_address(page_url, attribute(n, "href"), true))
                    attribute_text("href", *href);
            }
            html += '>';
            if (tag == GUMBO_TAG_BR) return;
        }
        figures += tag == GUMBO_TAG_FIGURE;
        children(n, preformatted || tag == GUMBO_TAG_PRE);
        figures -= tag == GUMBO_TAG_FIGURE;
        if (name) {
            html += "</";
            html += name;
            html += '>';
        }
    }

    // Images outside a figure are icons, avatars and tracking pixels rather than the story's. A
    // lazily loaded one names its picture in data-src, behind a placeholder of another scheme.
    void image(const GumboNode* n) {
        if (figures == 0) return;
        auto src = safe_address(page_url, attribute(n, "src"), false);
        if (!src) src = safe_address(page_url, attribute(n, "data-src"), false);
        if (!src) return;
        html += "<img";
        attribute_text("src", *src);
        if (const char* alt = attribute(n, "alt"))
            attribute_text("alt", trim_spaces(collapse_spaces(alt)));
        html += '>';
    }

    void attribute_text(const char* name, const std::string& value) {
        html += ' ';
        html += name;
        html += "=\"";
        append_html_escaped(html, value, true);
        html += '"';
    }

    void children(const GumboNode* n, bool preformatted) {
        const GumboVector& kids = n->v.element.children;
        for (unsigned i = 0; i < kids.length; ++i) {
            const auto* child = static_cast<const GumboNode*>(kids.data[i]);
            if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE) {
                text(child->v.text.text, preformatted);
            } else if (is_element(child)) {
                element(child, preformatted);
            }
        }
    }
};

const GumboNode* find_first(const GumboNode* n, GumboTag tag) {
    if (!is_element(n)) return nullptr;
    if (n->v.element.tag == tag) return n;
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
        if (const auto* hit = find_first(static_cast<const GumboNode*>(kids.data[i]), tag)) {
            return hit;
        }
    }
    return nullptr;
}

std::string headline_of(const GumboNode* root) {
    for (const GumboTag tag : {GUMBO_TAG_H1, GUMBO_TAG_TITLE}) {
        if (const GumboNode* n = find_first(root, tag)) {
            std::string text;
            std::size_t ignored = 0;
            const GumboVector& kids = n->v.element.children;
            for (unsigned i = 0; i < kids.length; ++i) {
                const auto* child = static_cast<const GumboNode*>(kids.data[i]);
                if (child->type == GUMBO_NODE_TEXT)
                    text += child->v.text.text;
                else
                    collect_text(child, text, ignored, false);
            }
            std::string clean = trim_spaces(collapse_spaces(text));
            if (!clean.empty()) return clean;
        }
    }
    return {};
}

double link_share(const GumboNode* n) {
    std::string text;
    std::size_t in_links = 0;
    collect_text(n, text, in_links, false);
    return text.empty() ? 1.0 : static_cast<double>(in_links) / static_cast<double>(text.size());
}

std::size_t text_chars(const GumboNode* n) {
    std::string text;
    std::size_t in_links = 0;
    collect_text(n, text, in_links, false);
    return visible_chars(text);
}

// The running text a block holds at any depth, as the points of its paragraphs.
double text_points(const GumboNode* n, const Scores& scores) {
    if (!is_element(n) || is_skipped(n)) return 0;
    if (const auto it = scores.paragraphs.find(n); it != scores.paragraphs.end()) return it->second;
    double points = 0;
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i)
        points += text_points(static_cast<const GumboNode*>(kids.data[i]), scores);
    return points;
}

bool is_page_root(const GumboNode* n) {
    return !n || !is_element(n) || n->v.element.tag == GUMBO_TAG_BODY ||
           n->v.element.tag == GUMBO_TAG_HTML;
}

// The best block widened to the blocks around it that add no running text of their own, only a
// little besides (a section's heading, a live entry's time): the parts of a split story are then
// siblings.
const GumboNode* widened(const GumboNode* best, const Scores& scores) {
    const double points = text_points(best, scores);
    std::size_t chars = text_chars(best);
    for (int i = 0; i < kMostWidenings; ++i) {
        const GumboNode* parent = best->parent;
        if (is_page_root(parent) || is_skipped(parent)) break;
        if (text_points(parent, scores) > points * 1.001) break;
        const std::size_t parent_chars = text_chars(parent);
        if (parent_chars > chars + kWideningText) break;
        best = parent;
        chars = parent_chars;
    }
    return best;
}

bool shares_a_class(const GumboNode* a, const GumboNode* b) {
    const char* ca = attribute(a, "class");
    const char* cb = attribute(b, "class");
    if (!ca || !cb) return false;
    std::istringstream words(ca);
    const std::string others = std::string(" ") + cb + " ";
    for (std::string word; words >> word;) {
        if (others.find(" " + word + " ") != std::string::npos) return true;
    }
    return false;
}

bool has_caption(const GumboNode* figure) {
    const GumboVector& kids = figure->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
        const auto* kid = static_cast<const GumboNode*>(kids.data[i]);
        if (is_element(kid) && kid->v.element.tag == GUMBO_TAG_FIGCAPTION && text_chars(kid) > 0)
            return true;
    }
    return false;
}

bool is_section_heading(const GumboNode* n) {
    if (!is_element(n)) return false;
    const GumboTag tag = n->v.element.tag;
    return tag == GUMBO_TAG_H2 || tag == GUMBO_TAG_H3 || tag == GUMBO_TAG_H4 ||
           tag == GUMBO_TAG_H5 || tag == GUMBO_TAG_H6;
}

// The best block and those of its siblings that belong to the story, in the page's order: blocks
// with a fair share of the best one's running text (a smaller share will do for blocks of its
// kind, by class), paragraphs of some length with few links, figures with a caption, and the
// heading set right above a part that belongs.
std::vector<const GumboNode*> story_parts(const GumboNode* best, const Scores& scores) {
    const GumboNode* parent = best->parent;
    if (!parent || !is_element(parent)) return {best};
    const double best_points = text_points(best, scores);
    std::vector<const GumboNode*> siblings;
    std::vector<bool> joined;
    const GumboVector& kids = parent->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
        const auto* kid = static_cast<const GumboNode*>(kids.data[i]);
        if (!is_element(kid)) continue;
        siblings.push_back(kid);
        if (kid == best) {
            joined.push_back(true);
            continue;
        }
        if (is_skipped(kid)) {
            joined.push_back(false);
            continue;
        }
        const double links = link_share(kid);
        const GumboTag tag = kid->v.element.tag;
        const double points = text_points(kid, scores) * (1.0 - links);
        const bool kin =
            points > 0 && points >= kSiblingShare / 2 * best_points && shares_a_class(kid, best);
        const bool text_block = points > 0 && points >= kSiblingShare * best_points;
        const bool paragraph =
            tag == GUMBO_TAG_P && text_chars(kid) >= kSiblingParagraph && links < kSiblingLinkShare;
        const bool figure = tag == GUMBO_TAG_FIGURE && has_caption(kid) && links < 0.5;
        joined.push_back(kin || text_block || paragraph || figure);
    }
    std::vector<const GumboNode*> parts;
    for (std::size_t i = 0; i < siblings.size(); ++i) {
        const bool heads_a_part = is_section_heading(siblings[i]) && i + 1 < siblings.size() &&
                                  joined[i + 1] && !is_skipped(siblings[i]);
        if (joined[i] || heads_a_part) parts.push_back(siblings[i]);
    }
    return parts;
}

}  // namespace

std::string page_as_utf8(std::string_view bytes, std::string_view content_type) {
    std::string charset = charset_in(content_type);
    if (charset.empty()) charset = charset_in(bytes.substr(0, 4096));
    if (charset == "utf-8" || charset == "utf8") return std::string(bytes);
    if (charset.empty()) {
        if (is_utf8(bytes)) return std::string(bytes);
        charset = "windows-1252";
    }
    // Latin-1 labels mean Windows-1252 on the web.
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii") {
        charset = "windows-1252";
    }
    if (auto converted = convert(bytes, charset)) return std::move(*converted);
    if (auto fallback = convert(bytes, "windows-1252")) return std::move(*fallback);
    return std::string(bytes);
}

std::optional<ArticleBody> extract_article(std::string_view page, const std::string& page_url) {
    std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> doc(
        gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size()),
        [](GumboOutput* out) { gumbo_destroy_output(&kGumboDefaultOptions, out); });
    if (!doc) return std::nullopt;

    Scores scores;
    score_paragraphs(doc->root, scores);
    const GumboNode* best = nullptr;
    double best_points = 0;
    for (const auto& [node, score] : scores.blocks) {
        const double points =
            (score.points + tag_weight(node->v.element.tag) * (score.paragraphs > 0) +
             name_weight(node)) *
            (1.0 - link_share(node));
        if (points > best_points) {
            best_points = points;
            best = node;
        }
    }
    if (!best) return std::nullopt;

    best = widened(best, scores);
    Writer writer{page_url, {}, 0};
    for (const GumboNode* part : story_parts(best, scores)) {
        if (part == best)
            writer.children(part, false);
        else
            writer.element(part, false);
    }
    if (writer.length < kShortestStory) return std::nullopt;
    return ArticleBody{headline_of(doc->root), std::move(writer.html), writer.length};
}

}  // namespace tarnvale::service::market
