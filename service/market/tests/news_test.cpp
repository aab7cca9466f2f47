/*
 * Asks the simulated provider directly for news lists and articles and checks what a reader would
 * see: order, limits, identity, wording, signatures and markup. Providers are built on fixed
 * clocks, and where time matters a test builds several of them at different moments. The usual
 * path is to list stories with news(), take a uuid from an item and pass it to article(), which
 * has to lead back to the same item. Some articles cannot be read, so tests that look into bodies
 * skip those and then check that enough were left.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "market/provider.hpp"
#include "market/simulated/universe.hpp"
#include "test_clock.hpp"

namespace tarnvale::service::market {
namespace {

using nlohmann::json;
using testing::fixed_clock;
using testing::kMoment;

// Checks what holds for any list: no uuid twice, nothing from the future, no blank title or
// publisher, and times that never increase from one item to the next. Equal times are allowed. An
// empty list passes, so callers check the size themselves.
void expect_newest_first_within(const std::vector<json>& items, std::int64_t now) {
    std::set<std::string> uuids;
    for (size_t i = 0; i < items.size(); ++i) {
        // insert() reports false in second when the uuid was already in the set.
        EXPECT_TRUE(uuids.insert(items[i]["uuid"].get<std::string>()).second) << "duplicate uuid";
        EXPECT_LE(items[i]["providerPublishTime"].get<std::int64_t>(), now);
        EXPECT_FALSE(items[i]["title"].get<std::string>().empty());
        EXPECT_FALSE(items[i]["publisher"].get<std::string>().empty());
        if (i > 0) {
            EXPECT_GE(items[i - 1]["providerPublishTime"].get<std::int64_t>(),
                      items[i]["providerPublishTime"].get<std::int64_t>());
        }
    }
}

TEST(News, HeadlinesReportMovesTruthfullyAndTagWhatTheyNameInCommonNames) {
    // Weeks of market stories and a season of company stories: a move that rounds to 0.0 % is
    // no rise or fall, names are the short ones people use, and every company tagged is named.
    const std::regex zero_move(R"(\b(rise|rises|fall|falls|gain|gains|drop|drops) 0\.0%)");
    // Case-sensitive pieces of registered company names, such as ", Inc.", which a headline should
    // not carry.
    const std::regex legal_form(R"(\(The\)|, Inc\.|Incorporated|Corporation|plc\b)");
    const Universe& u = bundled_universe();
    int flat = 0;
    // Six providers a week apart, because a single moment shows too few stories to be sure of
    // meeting a move that rounds to nothing.
    for (std::int64_t week = 0; week < 6; ++week) {
        const auto provider = make_simulated_provider(fixed_clock(kMoment + week * 7 * 86400));
        auto items = provider->news("stock market", 100);
        for (const char* symbol : {"SCHW", "GS", "^N225", "HD"}) {
            for (auto& item : provider->news(symbol, 20)) items.push_back(std::move(item));
        }
        for (const auto& item : items) {
            const std::string title = item["title"];
            SCOPED_TRACE(title);
            EXPECT_FALSE(std::regex_search(title, zero_move));
            EXPECT_FALSE(std::regex_search(title, legal_form));
            // Adds 1 for a title with either phrase. The check after the loops needs at least one,
            // or the rule against "rises 0.0%" might never have been put to the test.
            flat += title.find("little changed") != std::string::npos ||
                    title.find("holds steady") != std::string::npos;
            const json& tags = item["relatedTickers"];
            ASSERT_FALSE(tags.empty());
            EXPECT_LE(tags.size(), 3u);
            for (const auto& tag : tags) {
                const Instrument* in = u.find(tag.get<std::string>());
                // find() gives a null pointer for a symbol outside the universe, so this has to
                // stop the test before the pointer is used.
                ASSERT_NE(in, nullptr);
                // Only companies have to be named in the title. A tag for an index, fund or
                // currency passes without that check.
                if (in->quote_type == "EQUITY") {
                    EXPECT_TRUE(title.find(in->common_name) != std::string::npos ||
                                title.find(in->symbol) != std::string::npos)
                        << in->symbol;
                }
            }
        }
    }
    EXPECT_GT(flat, 0) << "some moves round to nothing and read so";
}

// Real news organisations: the made-up stories must never be passed off as theirs.
bool names_real_publisher(const std::string& text) {
    // Compiled once, because it runs over the publisher and body of many stories. The search
    // ignores case and matches anywhere in the text, so ordinary words such as "guardian" or
    // "economist" in a story count as a hit too, and story texts have to do without them.
    static const std::regex real(
        "reuters|bloomberg|marketwatch|barron|yahoo|investor's business|motley fool|zacks|cnbc|"
        "benzinga|financial times|associated press|wall street journal|wsj|seeking alpha|forbes|"
        "business insider|morningstar|thestreet|fox business|kiplinger|investopedia|economist|"
        "guardian|bbc|nasdaq\\.com|dow jones newswires",
        std::regex::icase);
    return std::regex_search(text, real);
}

TEST(News, MadeUpStoriesAreSignedByMadeUpPublishersAndPointNowhereReal) {
    // Every stream over several days: the market's, companies', and instruments without a site.
    const Universe& u = bundled_universe();
    // The re delimiter is needed because the pattern itself contains )", which would end a plain
    // raw string. Group 1 is the attribute and group 2 the address.
    const std::regex address(R"re((href|src)\s*=\s*"([^"]*)")re");
    std::set<std::string> publishers, sites;
    for (const auto& in : u.instruments()) {
        if (!in.website.empty()) sites.insert(in.website);
    }
    int stories = 0;
    for (std::int64_t day = 0; day < 4; ++day) {
        // Each day lists up to 100 market stories and six times 20 symbol stories, 220 in all, so
        // four days give at most 880. The count of more than 600 at the end makes sure the loops
        // had real material.
        const auto provider = make_simulated_provider(fixed_clock(kMoment + day * 86400));
        auto items = provider->news("stock market", 100);
        for (const char* symbol : {"AAPL", "T", "^GSPC", "EURUSD=X", "SPY", "7203.T"}) {
            for (auto& item : provider->news(symbol, 20)) items.push_back(std::move(item));
        }
        for (const auto& item : items) {
            SCOPED_TRACE(item.dump());
            ++stories;
            const std::string publisher = item["publisher"];
            publishers.insert(publisher);
            // rfind with position 0 can only match at the start, so this is a test for the prefix.
            EXPECT_EQ(publisher.rfind("Simulated ", 0), 0u) << "plainly made up";
            EXPECT_FALSE(names_real_publisher(publisher));
            // Nothing in the item leads off the service: no link, no thumbnail, no address.
            EXPECT_FALSE(item.contains("link"));
            // Searches the whole item as text, so an address in a field added later would be
            // caught as well.
            EXPECT_EQ(item.dump().find("://"), std::string::npos);
            // The arrow relies on the story being found, as each listed one should be. The json is
            // copied out, so it outlives the temporary result.
            const json article = provider->article(item["uuid"].get<std::string>())->at("article");
            if (!article["ok"].get<bool>()) continue;
            const std::string html = article["contentHtml"];
            EXPECT_FALSE(names_real_publisher(html));
            EXPECT_NE(html.find(publisher), std::string::npos) << "signed as in the item";
            // The only address a body holds is a named company's own site, as its quote shows.
            for (std::sregex_iterator it(html.begin(), html.end(), address), end; it != end; ++it) {
                // An src fails here, so an image in a body must come without an address. A link
                // has to equal one of the universe's websites exactly; sharing only the beginning
                // is not enough.
                EXPECT_EQ((*it)[1], "href");
                EXPECT_TRUE(sites.count((*it)[2])) << (*it)[2];
            }
        }
    }
    EXPECT_GT(stories, 600);
    EXPECT_GE(publishers.size(), 5u) << "the desk has several voices";
}

TEST(News, MarketNewsIsNewestFirstAndHonoursTheLimit) {
    const auto provider = make_simulated_provider(fixed_clock(kMoment));
    for (std::size_t limit : {1, 4, 12, 20, 100}) {
        // The limit is met exactly, not just respected as an upper bound, even at 100.
        const auto items = provider->news("stock market", limit);
        EXPECT_EQ(items.size(), limit);
        expect_newest_first_within(items, kMoment);
    }
    // Surrounding spaces and letter case in the query make no difference to the result.
    EXPECT_EQ(provider->news("  Stock Market ", 5), provider->news("stock market", 5));
    // The newest story is recent: the dashboard's news reads as today's.
    EXPECT_GT(provider->news("stock market", 1)[0]["providerPublishTime"].get<std::int64_t>(),
              kMoment - 2 * 3600);
}

TEST(News, SymbolNewsIsAboutThatSymbol) {
    const auto provider = make_simulated_provider(fixed_clock(kMoment));
    for (const char* symbol : {"AAPL", "^GSPC", "EURUSD=X", "7203.T"}) {
        const auto items = provider->news(symbol, 10);
        ASSERT_EQ(items.size(), 10u) << symbol;
        expect_newest_first_within(items, kMoment);
        // The symbol asked for must be the first tag. Others may follow it.
        for (const auto& item : items) EXPECT_EQ(item["relatedTickers"][0], symbol);
    }
    EXPECT_EQ(provider->news("aapl", 4), provider->news("AAPL", 4));
    EXPECT_TRUE(provider->news("NOSUCH", 4).empty());
}

// Two providers six hours apart stand for one service at two times. They share no state, so the
// stories must follow from the moment alone.
TEST(News, StoriesAppearAsTimePassesAndKeepTheirIdentity) {
    const auto earlier = make_simulated_provider(fixed_clock(kMoment));
    const auto later = make_simulated_provider(fixed_clock(kMoment + 6 * 3600));
    const auto before = earlier->news("stock market", 20);
    // Twice as many are asked for here, so that the newest story of the earlier list is still
    // included after six hours of newer ones.
    const auto after = later->news("stock market", 40);
    // Six hours of new stories push older ones down; the same story keeps its uuid and time.
    const auto it = std::find(after.begin(), after.end(), before[0]);
    ASSERT_NE(it, after.end());
    // A position above 3 means at least four new stories went ahead of it. The search compared
    // whole items, so nothing in the old one may have changed.
    EXPECT_GT(it - after.begin(), 3);
    // A story published after an earlier clock's moment cannot be read at that moment.
    EXPECT_FALSE(earlier->article(after[0]["uuid"].get<std::string>()));
    EXPECT_TRUE(later->article(after[0]["uuid"].get<std::string>()));
}

TEST(Articles, ResolveEveryListedStoryWithTheSameItem) {
    const auto provider = make_simulated_provider(fixed_clock(kMoment));
    auto items = provider->news("stock market", 30);
    for (auto& item : provider->news("MSFT", 10)) items.push_back(item);
    for (const auto& item : items) {
        const auto payload = provider->article(item["uuid"].get<std::string>());
        ASSERT_TRUE(payload) << item["uuid"];
        // The article has to repeat the listed item in full, whether it was listed under the
        // market's stream or a company's.
        EXPECT_EQ(payload->at("item"), item);
        EXPECT_TRUE(payload->at("article").at("ok").is_boolean());
    }
}

TEST(Articles, UnknownOrTamperedUuidsAreNotFound) {
    const auto provider = make_simulated_provider(fixed_clock(kMoment));
    std::string uuid = provider->news("stock market", 1)[0]["uuid"];
    std::string tampered = uuid;
    // Changes the last digit to another valid one, so the id is still well formed and only its
    // value is wrong.
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    std::string upper = uuid;
    // The cast to unsigned char is required, since std::toupper is undefined for negative values
    // of char.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Besides the altered id, these are free text, an empty string, one character too few (35),
    // one too many (37), all zeros and the upper-case spelling. A uuid made of digits alone has no
    // other spelling and would rightly be found, so "x" takes its place.
    for (const std::string& bad :
         {tampered, std::string("not-a-uuid"), std::string(), uuid.substr(0, 35), uuid + "0",
          std::string("00000000-0000-0000-0000-000000000000"),
          upper == uuid ? std::string("x") : upper}) {
        EXPECT_FALSE(provider->article(bad)) << bad;
    }
}

TEST(Articles, MostHaveARichReadableBodyAndSomeCannotBeRead) {
    const auto provider = make_simulated_provider(fixed_clock(kMoment));
    std::set<std::string> reasons;
    int readable = 0, linked = 0;
    const auto items = provider->news("stock market", 100);
    for (const auto& item : items) {
        const json article = provider->article(item["uuid"].get<std::string>())->at("article");
        if (!article["ok"].get<bool>()) {
            reasons.insert(article["reason"].get<std::string>());
            // An article that cannot be read gives a reason and leaves the body out altogether.
            EXPECT_FALSE(article.contains("contentHtml"));
            continue;
        }
        ++readable;
        const std::string html = article["contentHtml"];
        for (const char* element : {"<h2>", "<ul>", "<ol>", "<li>", "<figure>", "<img alt=\"",
                                    "<figcaption>", "<blockquote>", "<pre><code>", "<strong>"}) {
            // Each readable body must contain all of these elements, so each one gives the reader
            // the full range of markup.
            EXPECT_NE(html.find(element), std::string::npos) << element;
        }
        linked += html.find("<a href=\"https://") != std::string::npos;
        EXPECT_GT(article["length"].get<std::size_t>(), 1500u);
        // The length has to be smaller than the HTML, as it would be when it counts the text
        // without its markup.
        EXPECT_LT(article["length"].get<std::size_t>(), html.size());
    }
    // Out of 100 stories more than 75 must be readable, while the last two checks need at least
    // two different reasons among the rest.
    EXPECT_GT(readable, 75);
    EXPECT_GT(linked, 10) << "bodies with a link for the reader to hand on";
    EXPECT_TRUE(reasons.count("fetch"));
    EXPECT_GE(reasons.size(), 2u) << "a reason besides fetch";
}

// This company's name contains an ampersand, which has to appear as &amp; in the HTML. The plain
// form is not part of the escaped one, so the second search finds only places where the escape was
// missed.
TEST(Articles, NamesWithMarkupCharactersAreEscapedInBodies) {
    const auto provider = make_simulated_provider(fixed_clock(kMoment));
    int checked = 0;
    for (const auto& item : provider->news("T", 20)) {
        const json article = provider->article(item["uuid"].get<std::string>())->at("article");
        if (!article["ok"].get<bool>()) continue;
        const std::string html = article["contentHtml"];
        EXPECT_NE(html.find("AT&amp;T"), std::string::npos);
        EXPECT_EQ(html.find("AT&T"), std::string::npos);
        ++checked;
    }
    // Without this the test would pass if all the articles were skipped as unreadable.
    EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace tarnvale::service::market
