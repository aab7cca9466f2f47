/*
 * Generates invented news for the market as a whole and for single instruments without storing a
 * story. Time is cut into fixed slots, one story to a slot, and story() derives headline,
 * publisher and moment of publication from the stream's tag and the slot number, with price moves
 * read from the price path. The uuid carries tag, slot and a check value, so article() can rebuild
 * a story that a list showed earlier. Lists and articles go through the same story() and hold back
 * what has not been published by `now`.
 */
#include "market/simulated/news_desk.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "market/simulated/price_path.hpp"
#include "market/wrapped_number.hpp"
#include "text.hpp"

namespace tarnvale::service::market {

using nlohmann::json;

namespace {

// Slot lengths in seconds, one story to a slot: 36 a day for the market, four for an equity, two
// for other instruments. The slot number in a uuid only has meaning with these lengths, so
// changing one moves the stories behind uuids already handed out to other times.
constexpr std::int64_t kMarketSlot = 40 * 60;
constexpr std::int64_t kCompanySlot = 6 * 3600;
constexpr std::int64_t kOtherSlot = 12 * 3600;
constexpr std::int64_t kDay = 86400;
// One story in eight cannot be read server-side, so the reader's fallback views occur.
constexpr std::uint64_t kUnreadableEvery = 8;

// The desk's stories are made up, so they are signed by publishers that are made up too and
// plainly so: no real organisation is ever named as the source of an invented statement.
constexpr const char* kPublishers[] = {
    "Simulated Wire",           "Simulated Markets Desk",    "Simulated Ledger",
    "Simulated Trading Post",   "Simulated Daily Brief",     "Simulated Investor Weekly",
    "Simulated Market Journal", "Simulated Exchange Review",
};

// One entry holds a bare "&", so these go through html_escaped() before they enter the article.
constexpr const char* kAnalysts[] = {
    "Dana Whitfield, chief market strategist at Harbor Ridge Capital",
    "Marcus Oyelaran, senior equity analyst at Northgate Securities",
    "Priya Raman, head of research at Clearwater Advisors",
    "Tomás Ferreira, portfolio manager at Ashby & Lowe",
    "Hannah Kowalczyk, macro strategist at Fenwick Partners",
    "Kenji Morita, Asia equities strategist at Sable Point",
};

// Scrambles a 64-bit value so that neighbouring inputs give unrelated outputs. That is what lets
// callers add small offsets to one story hash, as in mix(s.hash + 2) and mix(s.hash + 4), and get
// a separate draw for each choice. Reusing an offset repeats the draw. The multiplications are
// meant to wrap, which unsigned arithmetic defines.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Only the low 32 bits of the seed are kept, as the uuid has eight hex digits for the tag.
// article() finds the instrument by this number, so tags have to differ between instruments and
// from the market's.
std::uint32_t stream_tag(const Instrument* instrument) {
    return static_cast<std::uint32_t>(instrument ? instrument->seed : hash_text("market news"));
}

std::int64_t slot_length(const Instrument* instrument) {
    if (!instrument) return kMarketSlot;
    return instrument->quote_type == "EQUITY" ? kCompanySlot : kOtherSlot;
}

// Tag and slot fill the upper and lower half of one word, so different pairs never start from the
// same input. The result serves twice: as the hash from which story() draws its choices, and as
// the check that article() compares with the uuid.
std::uint64_t check_of(std::uint32_t tag, std::uint32_t slot) {
    return mix((static_cast<std::uint64_t>(tag) << 32 | slot) ^ 0x7a61726e76616c65ULL);
}

// Lays out 32 bits of tag, 32 of slot and 64 of check in the five groups of a uuid. Market slot
// 708333 is 0xaceed, so its middle groups read "000a-ceed". The text is 36 characters long and
// fits the buffer with its terminator. article() cuts at the same positions, so the two must
// change together.
std::string format_uuid(std::uint32_t tag, std::uint32_t slot, std::uint64_t check) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%08x-%04x-%04x-%04x-%012llx", tag, slot >> 16,
                  slot & 0xffff, static_cast<unsigned>(check >> 48),
                  static_cast<unsigned long long>(check & 0xffffffffffffULL));
    return buffer;
}

// Takes lower-case digits only, the form format_uuid() writes, so an upper-case uuid is not
// recognised. Up to 16 digits fit in `out`; the longest group passed here has 12. After a false
// return `out` holds a partial value.
bool parse_hex(std::string_view text, std::uint64_t& out) {
    out = 0;
    for (char c : text) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) return false;
        out = out << 4 | static_cast<std::uint64_t>(v);
    }
    return true;
}

// Characters a reader sees: the text without tags, entities counted once, UTF-8 by code point.
std::size_t visible_length(std::string_view html) {
    std::size_t n = 0;
    bool in_tag = false, in_entity = false;
    for (unsigned char c : html) {
        if (in_tag) {
            in_tag = c != '>';
        } else if (c == '<') {
            in_tag = true;
        } else if (in_entity) {
            in_entity = c != ';';
        } else {
            // The "&" is itself counted as the one character of its entity, and the rest up to ";"
            // is skipped: "S&amp;P" counts 3. A bare "&" would swallow the text after it, so the
            // html must be escaped already.
            if (c == '&') in_entity = true;
            // UTF-8 continuation bytes have 10 as their top bits; leaving them out counts a
            // character such as "—" once, not three times.
            if ((c & 0xc0) != 0x80) ++n;
        }
    }
    return n;
}

// Drops the sign, since callers tell the direction in words ("gained", "lost") or put the sign in
// front through signed_percent().
std::string percent_text(double pct) { return format_fixed(std::fabs(pct), 1) + "%"; }

std::string signed_percent(double pct) { return (pct >= 0 ? "+" : "-") + percent_text(pct); }

// Replaces each "{key}" of a template with its value.
std::string fill(std::string_view pattern,
                 const std::vector<std::pair<std::string, std::string>>& values) {
    std::string out;
    for (size_t i = 0; i < pattern.size();) {
        if (pattern[i] == '{') {
            // Every "{" in a pattern needs its "}": without one, find() returns npos and `close +
            // 1` wraps to 0, which sends the loop back to the start.
            const auto close = pattern.find('}', i);
            const auto key = pattern.substr(i + 1, close - i - 1);
            // A key missing from the list leaves nothing in the text, and one listed twice would
            // be written twice. Values are appended as they are, so braces inside a value are not
            // expanded.
            for (const auto& [k, v] : values) {
                if (k == key) out += v;
            }
            i = close + 1;
        } else {
            out.push_back(pattern[i++]);
        }
    }
    return out;
}

// Each run of N consecutive stories of a stream uses every one of N templates once, in an order
// shuffled per run, so neighbouring headlines rarely share a template.
template <class T, std::size_t N>
const T& pick(const T (&options)[N], std::uint32_t tag, std::int64_t slot) {
    // A Fisher-Yates shuffle seeded by the tag and the run number, so the same slot always finds
    // the same template without any record of earlier picks. With the 18 market titles, slot
    // 708333 lies in run 39351 at position 15 of that run's order. Adding or removing a template
    // changes N, and with it the headlines of slots already published.
    std::array<std::size_t, N> order;
    for (std::size_t i = 0; i < N; ++i) order[i] = i;
    const auto run = static_cast<std::uint64_t>(slot) / N;
    std::uint64_t state = mix((static_cast<std::uint64_t>(tag) << 32) ^ run ^ 0x5eed5eedULL);
    for (std::size_t i = N - 1; i > 0; --i) {
        state = mix(state);
        std::swap(order[i], order[state % (i + 1)]);
    }
    return options[order[static_cast<std::uint64_t>(slot) % N]];
}

// A market headline and what it is about: the instrument whose move it reports ("" for none, "~"
// for the sector fund of {sector}), and whether it names the companies {a} and {b}.
struct MarketTitle {
    const char* pattern;
    const char* subject;
};

// Keys have to come from move_words() or from the list story() adds to it. A title whose subject
// is "" must name {a} or {b}, because article_record() takes the first related instrument and
// needs at least one.
constexpr MarketTitle kMarketTitles[] = {
    {"Stocks {move} as investors weigh the Fed's next move", "^GSPC"},
    {"S&P 500 {moves_pct} as {sector_lower} shares set the pace", "^GSPC"},
    {"Dow {moves} while {a} and {b} lead the day's movers", "^DJI"},
    {"Treasury yields {yields_move} ahead of the monthly jobs report", "^TNX"},
    {"Oil {moves_pct} as traders weigh OPEC+ output plans", "CL=F"},
    {"Nasdaq {moves_pct} as chip stocks swing", "^IXIC"},
    {"Dollar {moves} against the yen after the Bank of Japan meeting", "USDJPY=X"},
    {"Gold {moves} as traders reprice the path of rate cuts", "GC=F"},
    {"Bitcoin {moves_pct} as crypto funds see fresh flows", "BTC-USD"},
    {"What to watch in markets this week: inflation data and {a} earnings", ""},
    {"{a} earnings preview: what Wall Street expects", ""},
    {"{b} shares {move_pct} as results surprise investors", "{b}"},
    {"Small caps {move} as the Russell 2000 tests a key level", "^RUT"},
    {"Wall Street's volatility gauge {gauge_move} as hedging demand shifts", "^VIX"},
    {"Asian markets mixed as the Nikkei {moves_pct}", "^N225"},
    {"{sector} stocks {move} as investors rotate out of {other_sector}", "~"},
    {"Stock market today: indexes {move} as {a} and {b} report", "^GSPC"},
    {"Why strategists are split on the rally's next leg", "^GSPC"},
};

// Titles for instruments of type "EQUITY"; the others draw from kInstrumentTitles. With 12 titles
// and four slots a day, a company's headline templates come round once in three days.
constexpr const char* kCompanyTitles[] = {
    "{name} shares {move_pct} as investors digest the latest results",
    "{name} stock: analysts {revise} price targets after the quarter",
    "Is {name} stock a buy after its recent {swing}?",
    "Why {name} stock is moving today",
    "{name} to report quarterly results: here's what to expect",
    "{name} chief outlines strategy at investor conference",
    "{sector} stocks in focus as {name} {moves_pct}",
    "{symbol} options traders position for bigger swings",
    "{name} expands buyback as cash flow beats forecasts",
    "{name} faces fresh scrutiny from regulators",
    "Dividend watch: what {name} income investors should know",
    "{name} unveils new products at annual event",
};

constexpr const char* kInstrumentTitles[] = {
    "{name} {moves_pct} in the latest session",        "Traders watch {name} {after_move}",
    "{name}: the technical levels to watch this week", "Strategists weigh the outlook for {name}",
    "{name} {moves} as the macro picture shifts",      "Why {name} is {moving} today",
};

// The words of a headline for a move: one that rounds to 0.0 % is neither a rise nor a fall.
std::vector<std::pair<std::string, std::string>> move_words(double pct) {
    // The direction is decided from the rounded text, not from the number, so words and figure
    // agree: 0.04 shows as "0.0" and reads "holds steady", while -1.26 reads "falls 1.3%". The
    // "_pct" forms switch to a phrase without a figure when flat, in the singular for "moves_pct"
    // and the plural for "move_pct".
    const std::string shown = format_fixed(std::fabs(pct), 1);
    const int way = shown == "0.0" ? 0 : pct > 0 ? 1 : -1;
    auto either = [way](const char* up, const char* down, const char* flat) {
        return std::string(way > 0 ? up : way < 0 ? down : flat);
    };
    return {
        {"move", either("rise", "fall", "hold steady")},
        {"moves", either("rises", "falls", "holds steady")},
        {"moving", either("rising", "falling", "holding steady")},
        {"moves_pct", way ? either("rises ", "falls ", "") + shown + "%" : "is little changed"},
        {"move_pct", way ? either("rise ", "fall ", "") + shown + "%" : "are little changed"},
        {"after_move", way ? "after a " + shown + "% move" : std::string("after a quiet session")},
        {"yields_move", either("climb", "ease", "hold steady")},
        {"gauge_move", either("climbs", "eases", "holds steady")},
        {"revise", either("raise", "trim", "reaffirm")},
        {"swing", either("rally", "pullback", "quiet stretch")},
    };
}

// Callers pass the key with its braces, so "{a}" is not found inside "{after_move}".
bool names(std::string_view pattern, std::string_view key) {
    return pattern.find(key) != std::string_view::npos;
}

// These keys are filled from the list in article_record(), not from the headline's values. A story
// uses six of the paragraphs, so there must be at least six for none to repeat.
constexpr const char* kParagraphs[] = {
    "Trading volumes were {volume_word} than the recent average, and breadth was {breadth}: "
    "advancing issues {outnumbered} decliners on both major exchanges by the close.",
    "Investors have spent the week weighing a steady run of economic data against the prospect "
    "that central banks will keep policy tight for longer than markets had hoped.",
    "Much of the {direction_word} came from a handful of large companies, a pattern that has "
    "worried some strategists who would rather see gains spread across more of the market.",
    "Bond markets moved in step, with the 10-year Treasury yield {yield_move} as traders "
    "reassessed how quickly inflation will cool.",
    "Analysts noted that earnings revisions have held up better than expected, which has given "
    "investors some room to look past the noise of individual sessions.",
    "Options activity picked up into the close, with demand for protection {protection} as "
    "traders positioned for the next round of data.",
    "Currency markets were calmer, although the dollar {dollar_move} against most major peers "
    "as investors compared growth prospects in the US, Europe and Japan.",
    "Several fund managers said they were adding to positions on weakness, arguing that "
    "valuations outside the largest names remain reasonable by historical standards.",
};

constexpr const char* kQuotes[] = {
    "We are in a market that rewards patience. The data keeps telling us the economy is "
    "slowing gently, not falling off a cliff.",
    "Positioning matters more than headlines right now. When everyone leans the same way, the "
    "moves get exaggerated in both directions.",
    "Earnings are doing the heavy lifting. As long as margins hold, investors will keep giving "
    "the market the benefit of the doubt.",
    "The easy part of the move is behind us. From here it is about picking the companies that "
    "can grow without help from lower rates.",
};

}  // namespace

// One story as rebuilt from its stream and slot, alive only while a record is made from it. The
// instrument pointers refer to the universe's own entries and the publisher to the static table,
// so nothing here is owned but the strings. `related` starts with the headline's subject where
// there is one; `hash` is also the check value in the uuid.
struct NewsDesk::Story {
    const Instrument* instrument = nullptr;  // null: the market's own stream
    std::uint32_t slot = 0;
    std::uint64_t hash = 0;
    std::int64_t published = 0;
    std::string uuid;
    std::string title;
    const char* publisher = nullptr;
    std::vector<const Instrument*> related;
    double move_percent = 0;  // the story's main instrument over the day before publication
};

// Depends on the stream, the slot, the universe and the price path, never on the current time, so
// a list and a later article request get the same story. Callers compare `published` with their
// own clock.
NewsDesk::Story NewsDesk::story(const Instrument* instrument, std::int64_t slot) const {
    Story s;
    s.instrument = instrument;
    s.slot = static_cast<std::uint32_t>(slot);
    const std::uint32_t tag = stream_tag(instrument);
    s.hash = check_of(tag, s.slot);
    s.uuid = format_uuid(tag, s.slot, s.hash);
    const std::int64_t length = slot_length(instrument);
    // The moment falls in the first nine tenths of the slot, for the market within 2160 of 2400
    // seconds. Stories of one stream therefore keep the order of their slots, with more than four
    // minutes between two market stories.
    s.published = slot * length + static_cast<std::int64_t>(
                                      mix(s.hash) % static_cast<std::uint64_t>(length * 9 / 10));
    s.publisher = kPublishers[mix(s.hash + 1) % std::size(kPublishers)];

    // Headlines of the US market name US companies; the one on results abroad, a company
    // listed abroad.
    std::vector<const Instrument*> home, abroad;
    // Split by currency: an equity quoted in USD counts as a US company. The picks below take a
    // remainder by home.size(), so the universe must hold at least one such equity.
    for (const auto& in : universe_.instruments()) {
        if (in.quote_type != "EQUITY") continue;
        (in.currency == "USD" ? home : abroad).push_back(&in);
    }
    const Instrument* a = home[mix(s.hash + 2) % home.size()];
    const Instrument* b = home[mix(s.hash + 3) % home.size()];
    // If both draws hit the same company, b moves to the next one in the list, which differs from
    // a as long as there are two or more.
    if (b == a) b = home[(mix(s.hash + 3) + 1) % home.size()];
    const Instrument* index = universe_.find("^GSPC");
    // The instrument whose move the article's text reports. For the market that is the S&P 500, or
    // company a if the universe lacks the index. The headline may be about another instrument,
    // held in `subject`.
    const Instrument* lead = instrument ? instrument : index ? index : a;
    s.move_percent = session_change_percent(*lead, s.published);

    static constexpr std::pair<const char*, const char*> kSectors[] = {
        {"Technology", "XLK"}, {"Energy", "XLE"},  {"Financial", "XLF"}, {"Healthcare", "XLV"},
        {"Industrial", "XLI"}, {"Utility", "XLU"}, {"Consumer", "XLY"},  {"Real estate", "XLRE"}};
    // The remainder is the number of entries in kSectors, here and for {other_sector} below; the
    // three must change together.
    const auto& sector_pick = kSectors[mix(s.hash + 4) % 8];
    const std::string sector =
        instrument && !instrument->sector.empty() ? instrument->sector : sector_pick.first;

    std::string_view pattern;
    const Instrument* subject = lead;
    if (!instrument) {
        const MarketTitle& title = pick(kMarketTitles, tag, slot);
        pattern = title.pattern;
        const std::string_view about = title.subject;
        if (about == "{b}") {
            // b is replaced before the values are built, so {b} in the headline, the reported move
            // and the related symbol all mean the same company. With no equity listed abroad the
            // US pick stays.
            b = abroad.empty() ? b : abroad[mix(s.hash + 3) % abroad.size()];
            subject = b;
        } else if (about == "~") {
            // The fund that belongs to the drawn sector, so the move in the headline is that of
            // the sector it names.
            subject = universe_.find(sector_pick.second);
        } else {
            subject = about.empty() ? nullptr : universe_.find(about);
        }
        if (subject) s.related.push_back(subject);
        if (names(pattern, "{a}")) s.related.push_back(a);
        // When b is the subject it is already in the list, and a second entry would show its
        // symbol twice.
        if (names(pattern, "{b}") && subject != b) s.related.push_back(b);
    } else {
        pattern = instrument->quote_type == "EQUITY" ? pick(kCompanyTitles, tag, slot)
                                                     : pick(kInstrumentTitles, tag, slot);
        s.related.push_back(instrument);
    }
    // Without a subject the move is 0.0, which gives the flat wording; the titles with an empty
    // subject use none of those words.
    auto values = move_words(subject ? session_change_percent(*subject, s.published) : 0.0);
    values.insert(values.end(),
                  {
                      {"sector", sector},
                      {"sector_lower", lower_ascii(sector)},
                      {"other_sector", lower_ascii(kSectors[(mix(s.hash + 4) + 3) % 8].first)},
                      {"a", a->common_name},
                      {"b", b->common_name},
                      {"name", lead->common_name},
                      {"symbol", lead->symbol},
                  });
    s.title = fill(pattern, values);
    return s;
}

// A made-up story has no original anywhere, so its item has no link (the reader shows a link
// that leads nowhere) and no thumbnail: nothing points at a real organisation's address.
json NewsDesk::item_record(const Story& s) const {
    json item{{"uuid", s.uuid},
              {"title", s.title},
              {"publisher", s.publisher},
              {"providerPublishTime", s.published},
              {"type", "STORY"}};
    // Started as an array so that a story without related instruments gives [] and not null.
    json tickers = json::array();
    for (const Instrument* in : s.related) tickers.push_back(in->symbol);
    item["relatedTickers"] = tickers;
    return item;
}

json NewsDesk::article_record(const Story& s) const {
    // The low three bits of the hash decide whether a story can be read, and bit 8, independent of
    // them, picks the reason. As the hash ends the uuid, a uuid whose last digit is 0 or 8 is
    // unreadable; its third digit from the end gives "fetch" when even and "extract" when odd.
    if (s.hash % kUnreadableEvery == 0) {
        // Half of the unreadable stories fail to download, the rest have no extractable body.
        return json{{"ok", false}, {"reason", (s.hash >> 8) % 2 == 0 ? "fetch" : "extract"}};
    }
    // The first related instrument, which for a market story is the headline's subject.
    // move_percent stays that of the index there, so the direction words below follow the market
    // and not this instrument.
    const Instrument* lead = s.related.front();
    const bool up = s.move_percent >= 0;
    // Words that imply a direction follow `up`, so the paragraphs do not contradict the opening
    // sentence. Volume, yields and the dollar have draws of their own and may go either way.
    const std::vector<std::pair<std::string, std::string>> values{
        {"volume_word", mix(s.hash + 11) % 2 ? "heavier" : "lighter"},
        {"breadth", up ? "positive" : "negative"},
        {"outnumbered", up ? "outnumbered" : "trailed"},
        {"direction_word", up ? "advance" : "decline"},
        {"yield_move", mix(s.hash + 5) % 2 ? "climbing" : "easing"},
        {"protection", up ? "fading" : "rising"},
        {"dollar_move", mix(s.hash + 12) % 2 ? "firmed" : "slipped"},
    };
    std::string html;
    // Consecutive picks from a hashed start, so no paragraph repeats within a story.
    const std::uint64_t first_paragraph = mix(s.hash + 20);
    auto paragraph = [&](std::uint64_t k) {
        html += "<p>" +
                html_escaped(
                    fill(kParagraphs[(first_paragraph + k) % std::size(kParagraphs)], values)) +
                "</p>";
    };
    // Prices are read at publication, not at the time of the request, so an article shows the same
    // figures whenever it is opened.
    const double lead_price = price_at(*lead, s.published);
    if (s.instrument) {
        html += "<p><strong>" + html_escaped(lead->long_name) + "</strong> (" +
                html_escaped(lead->symbol) + ") " + (up ? "gained " : "lost ") +
                percent_text(s.move_percent) +
                " over the 24 hours to publication and last stood at " +
                format_fixed(lead_price, lead->decimals) + " " + html_escaped(lead->currency) +
                ", as investors reacted to the day's developments.</p>";
    } else {
        // The std::string is needed here: a literal and the const char* chosen by the condition
        // cannot be joined with +. The "&amp;" is written out because this text does not pass
        // through html_escaped().
        html += std::string("<p><strong>US stocks</strong> ") + (up ? "gained " : "lost ") +
                percent_text(s.move_percent) +
                " over the 24 hours to publication, as measured by the S&amp;P 500, as investors "
                "reacted to the day's developments.</p>";
    }
    paragraph(0);
    html += s.instrument ? "<h2>What moved the price</h2>" : "<h2>What moved the market</h2>";
    paragraph(1);
    paragraph(2);
    html += "<ul><li>Move over the day: " + signed_percent(s.move_percent) +
            "</li><li>Publisher: " + html_escaped(s.publisher) + "</li><li>Related symbols: ";
    for (size_t i = 0; i < s.related.size(); ++i) {
        html += (i ? ", " : "") + html_escaped(s.related[i]->symbol);
    }
    html += "</li></ul>";
    // The desk draws no pictures: an image without an address is shown by its text.
    html += "<figure><img alt=\"" + html_escaped(lead->short_name) + " price chart\"><figcaption>" +
            html_escaped(lead->short_name) + " over the past session. (" +
            html_escaped(s.publisher) + ")</figcaption></figure>";
    html += "<blockquote><p>" + html_escaped(kQuotes[mix(s.hash + 13) % std::size(kQuotes)]) +
            "</p><p>— " + html_escaped(kAnalysts[mix(s.hash + 14) % std::size(kAnalysts)]) +
            "</p></blockquote>";
    html += "<h3>By the numbers</h3><pre><code>";
    char line[128];
    // The header uses the same column widths as the rows below, which line up because they stand
    // inside <pre>. The widths are minimums: a longer symbol pushes its row out of line, and
    // snprintf cuts a row at 127 characters.
    std::snprintf(line, sizeof line, "%-10s %14s %9s\n", "Symbol", "Last", "1d");
    html += line;
    for (const Instrument* in : s.related) {
        const double now_price = price_at(*in, s.published);
        // The price 86400 seconds before publication, whether or not a session lies between. It is
        // the divisor of the change, so it must not be zero.
        const double before = price_at(*in, s.published - kDay);
        std::snprintf(line, sizeof line, "%-10s %14s %9s\n", in->symbol.c_str(),
                      format_fixed(now_price, in->decimals).c_str(),
                      signed_percent((now_price - before) / before * 100.0).c_str());
        html += html_escaped(line);
    }
    html += "</code></pre>";
    paragraph(3);
    paragraph(4);
    html +=
        "<h2>What comes next</h2><ol><li>Watch the next round of economic data.</li>"
        "<li>Listen for guidance on the upcoming earnings calls.</li>"
        "<li>Keep an eye on bond yields and the dollar.</li></ol>";
    paragraph(5);
    // Further reading is the named company's own site, the one its quote page shows as well.
    const auto with_site = std::find_if(s.related.begin(), s.related.end(),
                                        [](const Instrument* in) { return !in->website.empty(); });
    if (with_site != s.related.end()) {
        html += "<p>More background is available from <a href=\"" +
                html_escaped((*with_site)->website) + "\">" +
                html_escaped((*with_site)->long_name) + "</a>.</p>";
    }
    html += "<hr><p><small>Prices are delayed.</small></p>";
    // The title goes out as plain text, while contentHtml is already escaped. The length leaves
    // out tags, so it measures what is read and not the size of the markup.
    return json{
        {"ok", true}, {"title", s.title}, {"contentHtml", html}, {"length", visible_length(html)}};
}

std::vector<json> NewsDesk::stream_news(const Instrument* instrument, std::int64_t now,
                                        std::size_t limit) const {
    std::vector<json> items;
    const std::int64_t length = slot_length(instrument);
    // Walks back from the slot that holds `now` until the limit is met or slot 0 is passed. Only
    // that first slot can hold a story still to come: at 1700000000 market slot 708333 is 800
    // seconds old, so a story placed 1500 seconds into it is skipped and the list starts with slot
    // 708332. Slot order makes the list newest first without sorting.
    for (std::int64_t slot = now / length; items.size() < limit && slot >= 0; --slot) {
        const Story s = story(instrument, slot);
        if (s.published <= now) items.push_back(item_record(s));
    }
    return items;
}

std::vector<json> NewsDesk::market_news(std::int64_t now, std::size_t limit) const {
    return stream_news(nullptr, now, limit);
}

// The instrument should be one of the universe's: article() looks there for the tag in the uuid
// and finds no story for others.
std::vector<json> NewsDesk::instrument_news(const Instrument& instrument, std::int64_t now,
                                            std::size_t limit) const {
    return stream_news(&instrument, now, limit);
}

// Reverses format_uuid() and rebuilds the story. Malformed text, an unknown tag, a wrong check and
// a story not yet published all give nullopt, so the caller cannot tell them apart.
std::optional<json> NewsDesk::article(std::string_view uuid, std::int64_t now) const {
    // The length is tested first, which keeps the indexing within the text.
    if (uuid.size() != 36 || uuid[8] != '-' || uuid[13] != '-' || uuid[18] != '-' ||
        uuid[23] != '-') {
        return std::nullopt;
    }
    std::uint64_t tag = 0, slot_hi = 0, slot_lo = 0, check_hi = 0, check_lo = 0;
    if (!parse_hex(uuid.substr(0, 8), tag) || !parse_hex(uuid.substr(9, 4), slot_hi) ||
        !parse_hex(uuid.substr(14, 4), slot_lo) || !parse_hex(uuid.substr(19, 4), check_hi) ||
        !parse_hex(uuid.substr(24, 12), check_lo)) {
        return std::nullopt;
    }
    const auto slot = static_cast<std::uint32_t>(slot_hi << 16 | slot_lo);
    const Instrument* instrument = nullptr;
    // The market's tag is tried first and leaves the pointer null, which stands for the market's
    // stream in story(). Other tags are looked up by going through the universe.
    if (tag != stream_tag(nullptr)) {
        for (const auto& in : universe_.instruments()) {
            if (stream_tag(&in) == tag) instrument = &in;
        }
        if (!instrument) return std::nullopt;
    }
    // The check is recomputed from tag and slot, so a uuid with an altered slot is turned away
    // before a story is built.
    if ((check_hi << 48 | check_lo) != check_of(static_cast<std::uint32_t>(tag), slot))
        return std::nullopt;
    const Story s = story(instrument, slot);
    // The same rule as in the lists: a story whose slot has begun stays hidden until its own
    // moment of publication.
    if (s.published > now) return std::nullopt;
    return json{{"item", item_record(s)}, {"article", article_record(s)}};
}

}  // namespace tarnvale::service::market
