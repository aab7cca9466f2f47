// Article extraction over publisher-like pages written for these tests: the story is kept,
// the page around it is not, and pages without a story are told apart from pages with one.
#include "market/upstream/article_extract.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <vector>

namespace tarnvale::service::market {
namespace {

// Reads in binary mode so that the bytes reach the test unchanged, which the page that is not
// UTF-8 depends on. A file that cannot be opened comes back as an empty string, so a wrong name
// shows up as a missing story where one is expected.
std::string page(const std::string& name) {
    std::ifstream in(std::string(TARNVALE_TEST_FIXTURES) + "/articles/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool has(const std::string& html, const std::string& part) {
    return html.find(part) != std::string::npos;
}

// The text a reader sees in a fragment: tags dropped, the entities the extractor writes decoded.
std::string text_of(std::string_view html) {
    std::string text;
    for (std::size_t i = 0; i < html.size(); ++i) {
        if (html[i] == '<') {
            i = html.find('>', i);
            if (i == std::string_view::npos) break;
            text += ' ';
            continue;
        }
        if (html[i] == '&') {
            bool decoded = false;
            for (const auto& [entity, c] :
                 {std::pair{"&amp;", '&'}, std::pair{"&lt;", '<'}, std::pair{"&gt;", '>'},
                  std::pair{"&quot;", '"'}, std::pair{"&#39;", '\''}}) {
                if (html.substr(i).starts_with(entity)) {
                    text += c;
                    i += std::string_view(entity).size() - 1;
                    decoded = true;
                    break;
                }
            }
            if (decoded) continue;
        }
        text += html[i];
    }
    return text;
}

// Lower-case words: runs of letters and digits, any byte past ASCII counted as a letter.
std::map<std::string, int> words_of(std::string_view text) {
    std::map<std::string, int> words;
    std::string word;
    for (const char c : std::string(text) + " ") {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || u >= 0x80) {
            word += static_cast<char>(std::tolower(u));
        } else if (!word.empty()) {
            ++words[word];
            word.clear();
        }
    }
    return words;
}

// Token F1 of what was extracted against the story's own text, words counted with repeats.
double token_f1(std::string_view extracted, std::string_view expected) {
    const auto got = words_of(extracted), want = words_of(expected);
    int common = 0, got_total = 0, want_total = 0;
    for (const auto& [word, n] : got) {
        got_total += n;
        if (const auto it = want.find(word); it != want.end()) common += std::min(n, it->second);
    }
    for (const auto& [word, n] : want) want_total += n;
    if (common == 0) return 0;
    const double precision = static_cast<double>(common) / got_total;
    const double recall = static_cast<double>(common) / want_total;
    return 2 * precision * recall / (precision + recall);
}

TEST(ArticleExtract, KeepsTheStoryAndDropsThePageAroundIt) {
    const auto body =
        extract_article(page("news-with-boilerplate.html"), "https://wire.example/markets/chips");
    // The checks below dereference body, so the test has to stop here when there is none.
    ASSERT_TRUE(body);
    const std::string& html = body->content_html;
    EXPECT_EQ(body->title, "Chipmakers rally as orders recover");
    for (const char* kept :
         {"<p>Shares of the largest chipmakers", "<h2>Inventories shrink</h2>",
          "<li>Memory prices firmed", "one portfolio manager said",
          R"(<a href="https://wire.example/topics/semiconductors">semiconductor</a>)"}) {
        EXPECT_TRUE(has(html, kept)) << kept << " in " << html;
    }
    // Besides texts from around the story, the list holds bits of markup: scripts and class
    // attributes must be gone from the kept part too.
    for (const char* dropped : {"cookies", "Most read", "First!", "Copyright", "renderAd",
                                "Five stocks to watch", "social.example", "<script", "class="}) {
        EXPECT_FALSE(has(html, dropped)) << dropped << " in " << html;
    }
    EXPECT_GT(body->length, 600u);
    // A length that counted the tags as well would equal the size of the HTML and fail here.
    EXPECT_LT(body->length, html.size());
}

// Stories a publisher splits into sibling blocks: a long read in five sections, a listicle of ten
// items, a live blog of timed entries, and a lead paragraph and figure above the body block. Each
// page's story text is beside it; the navigation, comments, related links, newsletter and share
// blocks around and between the parts are not the story.
TEST(ArticleExtract, KeepsEveryPartOfAStorySplitIntoSiblingBlocks) {
    struct Case {
        const char* page;
        std::vector<const char*> kept;
    } cases[] = {
        {"sectioned-longread",
         {"<h2>The closure</h2>", "<h2>A plan from the quayside</h2>", "<h2>Money and doubt</h2>",
          "<h2>The first contracts</h2>", "<h2>What comes next</h2>"}},
        {"listicle", {"<h3>1. Check the expense ratio</h3>", "<h3>10. Rebalance once a year</h3>"}},
        {"liveblog", {"<h3>Markets close higher</h3>", "<h3>Welcome to our live coverage</h3>"}},
        {"lead-outside-body",
         {"<p>Central banks in three", "<figcaption>Traders at the exchange in Mumbai",
          "<figcaption>Consumer price inflation",
          R"(<img src="https://wire.example/img/inflation-chart.png" alt="Inflation chart">)"}},
    };
    std::vector<double> scores;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        const auto body =
            extract_article(page(std::string(c.page) + ".html"), "https://wire.example/story");
        EXPECT_TRUE(body);
        const std::string html = body ? body->content_html : std::string();
        const std::string expected = page(std::string(c.page) + ".txt");
        const double f1 = token_f1(text_of(html), expected);
        std::cout << "token F1 " << c.page << ": " << f1 << '\n';
        scores.push_back(f1);
        EXPECT_GE(f1, 0.97) << html;
        for (const char* kept : c.kept) EXPECT_TRUE(has(html, kept)) << kept << " in " << html;
        for (const char* dropped : {"Subscribe", "Related coverage", "Five ports", "First!",
                                    "Another comment", "Copyright", "newsletter", "Share this",
                                    "Rupee steadies", "analytics", "By R. Keel"}) {
            EXPECT_FALSE(has(html, dropped)) << dropped << " in " << html;
        }
        // The parts keep the page's order: the first of the story's lines comes first.
        const std::string first = expected.substr(0, expected.find('\n'));
        EXPECT_LT(text_of(html).find(first.substr(0, 20)), 40u) << html;
    }
    std::sort(scores.begin(), scores.end());
    std::cout << "token F1 median " << (scores[1] + scores[2]) / 2 << ", worst " << scores[0]
              << '\n';
}

TEST(ArticleExtract, HeadingsBetweenSiblingPartsStayWithTheirParts) {
    // Headings set beside the parts rather than inside them, one part too short to win alone,
    // and a heading over a block of links that is not the story.
    std::string story = "<div class=\"wrap\">";
    for (int i = 0; i < 4; ++i) {
        story += "<h2>Part " + std::to_string(i) + "</h2><div class=\"part\"><div>";
        for (int k = 0; k < (i == 2 ? 1 : 3); ++k) {
            story += "<p>Paragraph " + std::to_string(k) + " of part " + std::to_string(i) +
                     ", long enough to read as running text, with commas, clauses, and more.</p>";
        }
        story += "</div></div>";
    }
    story +=
        "<h2>Most read</h2><div class=\"part\"><div><p><a href=\"/x\">A story everyone "
        "reads, and another one that everyone reads as well</a></p></div></div></div>";
    const auto body = extract_article(story, "https://wire.example/a");
    ASSERT_TRUE(body);
    for (const char* kept : {"<h2>Part 0</h2>", "<h2>Part 1</h2>", "<h2>Part 2</h2>", "of part 2,",
                             "<h2>Part 3</h2>", "Paragraph 2 of part 3"}) {
        EXPECT_TRUE(has(body->content_html, kept)) << kept << " in " << body->content_html;
    }
    EXPECT_FALSE(has(body->content_html, "Most read")) << body->content_html;
}

// Three ways to have no story: a full page without one, an empty page, and a single paragraph that
// is too short.
TEST(ArticleExtract, APageOfLinksAndTilesHasNoStory) {
    EXPECT_FALSE(extract_article(page("no-article.html"), "https://wire.example/"));
    EXPECT_FALSE(extract_article("", "https://wire.example/"));
    EXPECT_FALSE(extract_article("<p>Too short to be a story.</p>", "https://wire.example/"));
}

TEST(ArticleExtract, APageInLatin1IsReadAsWindows1252) {
    const std::string bytes = page("non-utf8.html");
    // The content type names no charset, so it has to be found from the bytes themselves.
    // Conversion comes first, as the extractor is given UTF-8.
    const std::string utf8 = page_as_utf8(bytes, "text/html");
    const auto body = extract_article(utf8, "https://bourse.example/a");
    ASSERT_TRUE(body);
    EXPECT_TRUE(has(body->content_html, "séance de mardi")) << body->content_html;
    // 0x92 is no character in Latin-1 but the right quote in Windows-1252, as browsers read it.
    EXPECT_TRUE(has(body->content_html, "l\u2019amélioration")) << body->content_html;
    EXPECT_TRUE(has(body->content_html, "« Le marché")) << body->content_html;
    EXPECT_EQ(body->title, "Marchés : la Bourse de Paris termine en hausse");
}

TEST(ArticleExtract, CharsetsFromTheReplyOrThePageOrGuessed) {
    // The byte 0xe9 is é in both Latin-1 and Windows-1252, so only the quoted case, with 0x93 and
    // 0x94, tells the two apart. The meta tag stays in the text as it was; only the bytes after it
    // change.
    struct Case {
        const char* why;
        std::string bytes;
        const char* content_type;
        std::string expected;
    } cases[] = {
        {"utf-8 stays", "caf\xc3\xa9", "text/html; charset=UTF-8", "caf\xc3\xa9"},
        {"reply header wins", "caf\xe9", "text/html; charset=ISO-8859-1", "caf\xc3\xa9"},
        {"meta tag", "<meta charset=\"windows-1252\">caf\xe9", "text/html",
         "<meta charset=\"windows-1252\">caf\xc3\xa9"},
        {"undeclared and valid utf-8", "\xe2\x80\x99", "", "\xe2\x80\x99"},
        {"undeclared and not utf-8", "\x93quoted\x94", "", "\xe2\x80\x9cquoted\xe2\x80\x9d"},
        {"unknown charset", "caf\xe9", "text/html; charset=x-no-such", "caf\xc3\xa9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(page_as_utf8(c.bytes, c.content_type), c.expected) << c.why;
}

TEST(ArticleExtract, LinksAndImagesAreAbsoluteAndOnlyOfSafeSchemes) {
    std::string story = "<article>";
    for (int i = 0; i < 4; ++i) {
        story += "<p>Paragraph " + std::to_string(i) +
                 " of a story long enough to be one, with commas, clauses, and a few more words "
                 "so that it reads as running text.</p>";
    }
    story +=
        R"html(<p>See <a href="javascript:alert(1)">this</a>, <a href="mailto:desk@wire.example">the desk</a>, and <a href="../up">that</a> for more on the story, which goes on.</p>)html"
        R"html(<figure><img src="javascript:x()" alt="A"><img src="data:image/gif;base64,R0lG" data-src="/lazy.jpg" alt="B"><img src="mailto:x@y.example"><figcaption>Two charts</figcaption></figure>)html"
        R"html(<img src="https://tracker.example/pixel.gif"></article>)html";
    const auto body = extract_article(story, "https://wire.example/a/b");
    ASSERT_TRUE(body);
    EXPECT_FALSE(has(body->content_html, "javascript")) << body->content_html;
    EXPECT_TRUE(has(body->content_html, "<a>this</a>")) << body->content_html;
    EXPECT_TRUE(has(body->content_html, R"(href="mailto:desk@wire.example")"));
    EXPECT_TRUE(has(body->content_html, R"(href="https://wire.example/up")"));
    // A figure's images: a lazy one by its real address, none of another scheme; no loose pixel.
    EXPECT_TRUE(has(body->content_html,
                    R"(<figure><img src="https://wire.example/lazy.jpg" alt="B"><figcaption>)"))
        << body->content_html;
    EXPECT_FALSE(has(body->content_html, "data:")) << body->content_html;
    EXPECT_FALSE(has(body->content_html, "mailto:x@y")) << body->content_html;
    EXPECT_FALSE(has(body->content_html, "tracker")) << body->content_html;
}

}  // namespace
}  // namespace tarnvale::service::market
