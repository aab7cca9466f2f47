/*
 * Checks the trading calendars of the bundled universe: the market state at a given second, the
 * session a moment belongs to, and the clock that price movement runs on. Moments are written in
 * UTC through utc(), while the expectations follow each exchange's local hours, so an error in a
 * time zone or a clock change shows up as a wrong state or session bound.
 */
#include "market/simulated/sessions.hpp"

#include <gtest/gtest.h>

#include "market/simulated/universe.hpp"

namespace tarnvale::service::market {
namespace {

const Calendar& calendar(const char* id) {
    const Calendar* c = bundled_universe().sessions().calendar(id);
    EXPECT_NE(c, nullptr) << id;
    return *c;
}

// Epoch seconds of a UTC date and time.
std::int64_t utc(int y, unsigned m, unsigned d, int hour, int minute = 0) {
    // For example 2026-03-04 15:30 is day 20,516, so 20,516 * 86,400 + 55,800 = 1,772,638,200.
    return days_from_civil(y, m, d) * 86400 + hour * 3600 + minute * 60;
}

TEST(Sessions, MarketStateFollowsEachExchangesHoursDaysAndHolidays) {
    // Several cases come in pairs around a clock change. New York moves on 8 March 2026: 13:45 UTC
    // on the 9th is 09:45 there, but would be 08:45 and pre-market under the winter offset.
    // London's pair takes the same 07:30 UTC before and after 29 March.
    struct Case {
        const char* calendar;
        std::int64_t at;
        MarketState state;
        const char* why;
    } cases[] = {
        {"US", utc(2026, 3, 4, 15, 30), MarketState::Regular, "10:30 in New York on a Wednesday"},
        {"US", utc(2026, 3, 4, 13, 0), MarketState::Pre, "08:00 in New York"},
        {"US", utc(2026, 3, 4, 8, 59), MarketState::Closed, "03:59, before the pre-market"},
        {"US", utc(2026, 3, 4, 21, 30), MarketState::Post, "16:30 in New York"},
        {"US", utc(2026, 3, 5, 1, 30), MarketState::Closed, "20:30, after the post-market"},
        {"US", utc(2026, 3, 8, 16, 0), MarketState::Closed, "a Sunday"},
        {"US", utc(2026, 3, 9, 13, 45), MarketState::Regular, "09:45 daylight time"},
        {"US", utc(2026, 3, 6, 14, 15), MarketState::Pre, "09:15 standard time"},
        {"US", utc(2026, 4, 3, 15, 0), MarketState::Closed, "Good Friday"},
        {"US", utc(2026, 11, 27, 18, 30), MarketState::Post, "13:30 after an early close"},
        {"US", utc(2027, 7, 5, 15, 0), MarketState::Closed, "Independence Day observed"},
        {"LSE", utc(2026, 3, 30, 7, 30), MarketState::Regular, "08:30 summer time"},
        {"LSE", utc(2026, 3, 27, 7, 30), MarketState::Closed, "07:30 winter time"},
        {"LSE", utc(2026, 12, 28, 12, 0), MarketState::Closed, "Boxing Day substitute"},
        {"JPX", utc(2026, 3, 4, 3, 0), MarketState::Regular, "the lunch break is in the session"},
        {"JPX", utc(2026, 9, 22, 3, 0), MarketState::Closed, "Silver Week"},
        {"HKEX", utc(2026, 2, 17, 3, 0), MarketState::Closed, "Lunar New Year"},
        {"FX", utc(2026, 3, 8, 21, 30), MarketState::Regular, "Sunday 17:30 in New York"},
        {"FX", utc(2026, 3, 6, 22, 30), MarketState::Closed, "Friday 17:30 in New York"},
        {"FX", utc(2026, 3, 7, 12, 0), MarketState::Closed, "a Saturday"},
        {"CME", utc(2026, 3, 4, 22, 30), MarketState::Closed, "the daily hour's break"},
        {"CME", utc(2026, 3, 4, 23, 30), MarketState::Regular, "18:30 opens the next trade date"},
        {"CRYPTO", utc(2026, 3, 8, 3, 0), MarketState::Regular, "a Sunday night"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(calendar(c.calendar).state_at(c.at), c.state) << c.calendar << ": " << c.why;
}

TEST(Sessions, TheDayIsTheLatestSessionThatHasOpened) {
    const Calendar& us = calendar("US");
    // Monday 08:00 in New York: still Friday's day; its price is Friday's close.
    const std::int64_t monday_pre = utc(2026, 3, 9, 12, 0);
    const Session friday = us.day_at(monday_pre);
    EXPECT_EQ(friday.day, days_from_civil(2026, 3, 6));
    // 14:30 UTC is 09:30 in winter time: the session keeps the offset of its own date, though it
    // is asked for from the Monday after the clocks moved.
    EXPECT_EQ(friday.open, utc(2026, 3, 6, 14, 30));
    EXPECT_EQ(friday.close, utc(2026, 3, 6, 21, 0));
    EXPECT_EQ(us.regular_moment(monday_pre), friday.close);
    // Thanksgiving week: the Friday after closes at 13:00 and follows the Wednesday.
    EXPECT_EQ(us.session_before(days_from_civil(2026, 11, 27)).day, days_from_civil(2026, 11, 25));
    EXPECT_EQ(us.session_on(days_from_civil(2026, 11, 27))->close, utc(2026, 11, 27, 18, 0));
    // Tokyo's lunch: the price is that of 11:30 until 12:30.
    const Calendar& tokyo = calendar("JPX");
    // 03:10 UTC is 12:10 in Tokyo, inside the break, and goes back to 11:30; 12:40 is trading time
    // and comes back unchanged.
    EXPECT_EQ(tokyo.regular_moment(utc(2026, 3, 4, 3, 10)), utc(2026, 3, 4, 2, 30));
    EXPECT_EQ(tokyo.regular_moment(utc(2026, 3, 4, 3, 40)), utc(2026, 3, 4, 3, 40));
    // Currencies: Monday's session opens on Sunday evening in New York.
    const Session monday = calendar("FX").day_at(utc(2026, 3, 8, 22, 0));
    // The session is numbered by its trade date, not by the date on which it opens.
    EXPECT_EQ(monday.day, days_from_civil(2026, 3, 9));
    EXPECT_EQ(monday.open, utc(2026, 3, 8, 21, 0));
}

TEST(Sessions, TheClockRunsAYearAYearAndMostlyInSessions) {
    for (const auto& [id, cal] : bundled_universe().sessions().calendars()) {
        SCOPED_TRACE(id);
        // A Monday. 364 days are 52 whole weeks, so both ends fall on the same weekday and hour.
        const std::int64_t from = utc(2026, 1, 5, 0);
        const double year = cal.clock_years(from + 364 * 86400) - cal.clock_years(from);
        EXPECT_NEAR(year, 1.0, 0.06);
        // Monotone through a week, and flat-ish while closed.
        double regular = 0, total = 0, previous = cal.clock_years(from);
        for (std::int64_t t = from + 600; t < from + 7 * 86400; t += 600) {
            const double now = cal.clock_years(t);
            // Equality is allowed, so the clock may stand still but not run backwards.
            EXPECT_GE(now, previous) << t;
            total += now - previous;
            // The step is credited by the state one second before its end, so a step ending
            // exactly at the close still counts as regular.
            if (cal.state_at(t - 1) == MarketState::Regular) regular += now - previous;
            previous = now;
        }
        // New York's regular sessions fill about 32.5 of a week's 168 hours, 19 %, yet must carry
        // over 70 % of the clock's advance.
        EXPECT_GT(regular / total, 0.7);
    }
}

TEST(Sessions, EveryExchangeOfTheUniverseHasACalendarWithItsSource) {
    for (const auto& in : bundled_universe().instruments()) {
        // Stops here on null, as the next line dereferences the calendar.
        ASSERT_NE(in.calendar, nullptr) << in.symbol;
        EXPECT_FALSE(in.calendar->source.empty()) << in.calendar->id;
    }
}

}  // namespace
}  // namespace tarnvale::service::market
