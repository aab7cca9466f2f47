// Article extraction over publisher-like pages written for these tests: the story is kept,
// the page around it is not, and pages without a story are told apart from pages with one.
#include "market/upstream/article_extract.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tarnvale::service::market {
namespace {

std::string page(const std::string& name) {
    std::ifstream in(std::string(TARNVALE_TEST_FIXTURES) + "/articles/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool has(const std::string& html, const std::string& part) {
    return html.find(part) != std::string::npos;
}

TEST(ArticleExtract, KeepsTheStoryAndDropsThePageAroundIt) {
    const auto body =
        extract_article(page("news-with-boilerplate.html"), "https://wire.example/markets/chips");
    ASSERT_TRUE(body);
    const std::string& html = body->content_html;
    EXPECT_EQ(body->title, "Chipmakers rally as orders recover");
    for (const char* kept :
         {"<p>Shares of the largest chipmakers", "<h2>Inventories shrink</h2>",
          "<li>Memory prices firmed", "one portfolio manager said",
          R"(<a href="https://wire.example/topics/semiconductors">semiconductor</a>)"}) {
        EXPECT_TRUE(has(html, kept)) << kept << " in " << html;
    }
    for (const char* dropped : {"cookies", "Most read", "First!", "Copyright", "renderAd",
                                "Five stocks to watch", "social.example", "<script", "class="}) {
        EXPECT_FALSE(has(html, dropped)) << dropped << " in " << html;
    }
    EXPECT_GT(body->length, 600u);
    EXPECT_LT(body->length, html.size());
}

TEST(ArticleExtract, APageOfLinksAndTilesHasNoStory) {
    EXPECT_FALSE(extract_article(page("no-article.html"), "https://wire.example/"));
    EXPECT_FALSE(extract_article("", "https://wire.example/"));
    EXPECT_FALSE(extract_article("<p>Too short to be a story.</p>", "https://wire.example/"));
}

TEST(ArticleExtract, APageInLatin1IsReadAsWindows1252) {
    const std::string bytes = page("non-utf8.html");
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

TEST(ArticleExtract, LinksAreAbsoluteAndOnlyOfSafeSchemes) {
    std::string story = "<article>";
    for (int i = 0; i < 4; ++i) {
        story += "<p>Paragraph " + std::to_string(i) +
                 " of a story long enough to be one, with commas, clauses, and a few more words "
                 "so that it reads as running text.</p>";
    }
    story +=
        R"html(<p>See <a href="javascript:alert(1)">this</a>, <a href="mailto:desk@wire.example">the desk</a>, and <a href="../up">that</a> for more on the story, which goes on.</p></article>)html";
    const auto body = extract_article(story, "https://wire.example/a/b");
    ASSERT_TRUE(body);
    EXPECT_FALSE(has(body->content_html, "javascript")) << body->content_html;
    EXPECT_TRUE(has(body->content_html, "<a>this</a>")) << body->content_html;
    EXPECT_TRUE(has(body->content_html, R"(href="mailto:desk@wire.example")"));
    EXPECT_TRUE(has(body->content_html, R"(href="https://wire.example/up")"));
}

}  // namespace
}  // namespace tarnvale::service::market
