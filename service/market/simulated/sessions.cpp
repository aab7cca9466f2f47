/*
 * Turns a JSON description of exchange calendars into sessions, market states and a clock that
 * runs faster while an exchange trades. Sessions::parse builds daylight rules, zones, calendars
 * and the exchange map in that order, as each step looks up names made by the one before. A
 * Calendar reckons in local day numbers and local seconds, and session_on() converts the result to
 * UTC. Hours, holidays and early closes must be set before finish(), which prepares the rates and
 * running sums that clock_years() reads.
 */
#include "market/simulated/sessions.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tarnvale::service::market {
namespace {

using nlohmann::json;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kWeek = 7 * kDay;
constexpr double kSecondsPerYear = 365.25 * kDay;
// How a week's variance is shared between regular hours, extended hours and the time the
// exchange is closed: a close-to-close move is mostly made in the session, the rest shows as
// the gap at the open.
constexpr double kRegularShare = 0.72, kExtendedShare = 0.05, kClosedShare = 0.23;
// The longest run of days without a session any calendar has (Golden Week and a weekend).
constexpr int kLongestPause = 14;

// Division rounding down, so that times before 1970 fall on the right day: -1 / 86400 is 0 in C++,
// but the second before the epoch belongs to day -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if (a % b != 0 && (a < 0) != (b < 0)) --q;
    return q;
}

// Seconds since midnight. "24:00" is accepted and gives 86400, so a session can end at midnight,
// while "24:30" throws.
std::int64_t parse_clock_time(const std::string& text) {
    int h = 0, m = 0;
    if (std::sscanf(text.c_str(), "%d:%d", &h, &m) != 2 || h < 0 || h > 24 || m < 0 || m > 59 ||
        (h == 24 && m != 0)) {
        throw std::runtime_error("sessions: bad time " + text);
    }
    return h * 3600 + m * 60;
}

// The sign is applied to hours and minutes together: "+05:30" gives 19800 and "-05:00" gives
// -18000.
std::int64_t parse_offset(const std::string& text) {
    if (text.size() != 6 || (text[0] != '+' && text[0] != '-'))
        throw std::runtime_error("sessions: bad offset " + text);
    const std::int64_t magnitude = parse_clock_time(text.substr(1));
    return text[0] == '-' ? -magnitude : magnitude;
}

TimeZone::Transition parse_transition(const json& r) {
    TimeZone::Transition t;
    t.month = r.at("month").get<int>();
    t.sunday_on_or_after = r.at("sundayOnOrAfter").get<int>();
    t.at = parse_clock_time(r.at("at").get<std::string>());
    t.utc = r.value("utc", false);
    return t;
}

// Seconds of [from, to) before `limit`.
double overlap_before(std::int64_t from, std::int64_t to, std::int64_t limit) {
    return static_cast<double>(std::max<std::int64_t>(0, std::min(to, limit) - from));
}

}  // namespace

std::int64_t days_from_civil(int year, unsigned month, unsigned day) {
    using namespace std::chrono;
    return sys_days{
        year_month_day{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}}}
        .time_since_epoch()
        .count();
}

std::int64_t parse_iso_date(std::string_view text) {
    int y = 0;
    unsigned m = 0, d = 0;
    const std::string copy(text);
    if (std::sscanf(copy.c_str(), "%d-%u-%u", &y, &m, &d) != 3)
        throw std::runtime_error("bad date " + copy);
    using namespace std::chrono;
    // sscanf takes any numbers, so a date such as 2026-02-30 is only refused here.
    if (!year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}.ok())
        throw std::runtime_error("bad date " + copy);
    return days_from_civil(y, m, d);
}

// Monday is 0 and Sunday 6, so 5 and above is the weekend. Day 0 gives 3, a Thursday; day -4
// leaves a remainder of -1, which becomes 6, a Sunday.
int weekday_of(std::int64_t day) {
    // 1970-01-01 was a Thursday.
    const std::int64_t r = (day + 3) % 7;
    return static_cast<int>(r < 0 ? r + 7 : r);
}

// `offset` is the one in force just before the change, because a local change time is read off the
// clock that is about to be altered. The Sunday may be the given day itself: for month 3 and day
// 8, 2026 gives 8 March and 2027 gives 14 March.
std::int64_t TimeZone::change_instant(int year, const Transition& change,
                                      std::int64_t offset) const {
    const std::int64_t first = days_from_civil(year, static_cast<unsigned>(change.month),
                                               static_cast<unsigned>(change.sunday_on_or_after));
    const std::int64_t sunday = first + (6 - weekday_of(first));
    const std::int64_t local = sunday * kDay + change.at;
    return change.utc ? local : local - offset;
}

// The year is taken in standard time, and both changes are looked up within it, the first starting
// daylight time and the second ending it. The end is converted with an hour more than standard,
// since daylight time is still running then.
bool TimeZone::daylight_at(std::int64_t utc) const {
    if (!rule_) return false;
    using namespace std::chrono;
    const year_month_day date{sys_days{days{floor_div(utc + standard_, kDay)}}};
    const int year = static_cast<int>(date.year());
    return utc >= change_instant(year, rule_->first, standard_) &&
           utc < change_instant(year, rule_->second, standard_ + 3600);
}

std::int64_t TimeZone::offset_at(std::int64_t utc) const {
    return standard_ + (daylight_at(utc) ? 3600 : 0);
}

// Tries the daylight reading first and keeps it if daylight time really holds at that instant. A
// local time that occurs twice in autumn therefore gives the earlier instant, and one skipped in
// spring is read as standard time.
std::int64_t TimeZone::to_utc(std::int64_t local) const {
    const std::int64_t summer = local - standard_ - 3600;
    return daylight_at(summer) ? summer : local - standard_;
}

std::string_view market_state_name(MarketState state) {
    switch (state) {
        case MarketState::Pre:
            return "PRE";
        case MarketState::Regular:
            return "REGULAR";
        case MarketState::Post:
            return "POST";
        case MarketState::Closed:
            return "CLOSED";
    }
    return "CLOSED";
}

// The session of a trade date in local seconds, or nothing on a holiday or, unless the market
// trades every day, at a weekend. An open on the day before moves back by 24 hours: with an 18:00
// open, Monday's session starts on Sunday evening.
std::optional<Session> Calendar::local_session_on(std::int64_t day) const {
    if (!every_day_ && weekday_of(day) >= 5) return std::nullopt;
    if (holidays_.count(day)) return std::nullopt;
    const std::int64_t base = day * kDay;
    const std::int64_t open = base + hours_.open - (opens_the_day_before_ ? kDay : 0);
    const auto early = early_closes_.find(day);
    const std::int64_t close = base + (early != early_closes_.end() ? early->second : hours_.close);
    // Equal times mean there is no extended trading, so the edge follows the actual open or close,
    // shifted or early. Otherwise post-market keeps its usual end and simply starts sooner after
    // an early close.
    const std::int64_t pre = hours_.pre == hours_.open ? open : base + hours_.pre;
    const std::int64_t post = hours_.post == hours_.close ? close : base + hours_.post;
    // Both ends at the close stand for no break, which is also the case when an early close comes
    // at or before the break would start.
    std::int64_t break_start = close, break_end = close;
    if (hours_.break_start >= 0 && base + hours_.break_start < close) {
        break_start = base + hours_.break_start;
        break_end = base + hours_.break_end;
    }
    return Session{day, pre, open, break_start, break_end, close, post};
}

// Each edge is converted by itself, so a session that spans a daylight change gets the right real
// length.
std::optional<Session> Calendar::session_on(std::int64_t day) const {
    auto s = local_session_on(day);
    if (!s) return std::nullopt;
    return Session{day,
                   zone_.to_utc(s->pre_start),
                   zone_.to_utc(s->open),
                   zone_.to_utc(s->break_start),
                   zone_.to_utc(s->break_end),
                   zone_.to_utc(s->close),
                   zone_.to_utc(s->post_end)};
}

// The search starts at the day before `day`, so the session of `day` itself is never returned.
// Finding none within kLongestPause days throws.
Session Calendar::session_before(std::int64_t day) const {
    for (int i = 1; i <= kLongestPause; ++i) {
        if (auto s = session_on(day - i)) return *s;
    }
    throw std::logic_error("calendar " + id + " has no session for weeks");
}

Session Calendar::session_after(std::int64_t day) const {
    for (int i = 1; i <= kLongestPause; ++i) {
        if (auto s = session_on(day + i)) return *s;
    }
    throw std::logic_error("calendar " + id + " has no session for weeks");
}

// With an 18:00 open on the day before, Sunday 19:00 local belongs to Monday. The result may be a
// day without a session, which callers have to check.
std::int64_t Calendar::trade_date_of(std::int64_t t) const {
    const std::int64_t local = zone_.to_local(t);
    const std::int64_t day = floor_div(local, kDay);
    const bool evening = opens_the_day_before_ && local - day * kDay >= hours_.open;
    return day + (evening ? 1 : 0);
}

// The latest session that has opened by `t`. Before today's open, pre-market included, that is
// still the previous session.
Session Calendar::day_at(std::int64_t t) const {
    const std::int64_t day = trade_date_of(t);
    if (auto s = session_on(day); s && s->open <= t) return *s;
    return session_before(day);
}

// day_at() guarantees that the session has opened, so comparing with its close is enough for
// Regular, and a midday break counts as Regular too. A market without pre-market goes from Closed
// straight to Regular.
MarketState Calendar::state_at(std::int64_t t) const {
    const Session s = day_at(t);
    if (t < s.close) return MarketState::Regular;
    if (t < s.post_end) return MarketState::Post;
    const Session next = session_after(s.day);
    if (t >= next.pre_start && next.pre_start < next.open) return MarketState::Pre;
    return MarketState::Closed;
}

// Holds time still while there is no regular trading: during a break at its start, and after the
// close at the close until the next open.
std::int64_t Calendar::regular_moment(std::int64_t t) const {
    const Session s = day_at(t);
    if (t >= s.close) return s.close;
    if (t >= s.break_start && t < s.break_end) return s.break_start;
    return t;
}

// Adds to the two totals instead of setting them, so calls for several days can accumulate.
// `local` is local time, like the session edges it is compared with.
void Calendar::add_time_before(std::int64_t day, std::int64_t local, double& regular,
                               double& extended) const {
    const auto s = local_session_on(day);
    if (!s) return;
    // Without a break, break_start and break_end both stand at the close, and the second overlap
    // is empty.
    regular += overlap_before(s->open, s->break_start, local) +
               overlap_before(s->break_end, s->close, local);
    extended +=
        overlap_before(s->pre_start, s->open, local) + overlap_before(s->close, s->post_end, local);
}

void Calendar::finish() {
    // For a session opening the evening before, the close is the smaller number: 17:00 less 18:00
    // plus a day gives 23 hours.
    normal_regular_ =
        static_cast<double>(hours_.close - hours_.open + (opens_the_day_before_ ? kDay : 0));
    if (hours_.break_start >= 0)
        normal_regular_ -= static_cast<double>(hours_.break_end - hours_.break_start);
    normal_extended_ = static_cast<double>(hours_.open - hours_.pre + hours_.post - hours_.close);
    const double days = every_day_ ? 7 : 5;
    const double regular = days * normal_regular_, extended = days * normal_extended_;
    const double closed = static_cast<double>(kWeek) - regular - extended;
    const double week = static_cast<double>(kWeek);
    // A market open all week has no closed time to divide by, so its clock runs at the plain rate.
    if (closed <= 0) {
        regular_rate_ = extended_rate_ = closed_rate_ = 1.0;
    } else if (extended > 0) {
        // Each rate is a share of the week's variance over the share of its time, so a normal week
        // still adds up to one week. With 6.5 regular hours on five days, the regular rate is 0.72
        // * 604800 / 117000, about 3.72.
        regular_rate_ = kRegularShare * week / regular;
        extended_rate_ = kExtendedShare * week / extended;
        closed_rate_ = kClosedShare * week / closed;
    } else {
        // Without extended hours their share goes to the regular session, which keeps the sum of
        // the shares at 1.
        regular_rate_ = (kRegularShare + kExtendedShare) * week / regular;
        closed_rate_ = kClosedShare * week / closed;
    }
    // Holidays and early closes, in date order, as corrections to a normal trading day.
    std::map<std::int64_t, std::pair<double, double>> corrections;
    for (const auto& [day, name] : holidays_) {
        // Weekend days are not counted as trading days, so taking off a holiday there would
        // subtract time that was never added.
        if (!every_day_ && weekday_of(day) >= 5) continue;
        corrections[day] = {-normal_regular_, -normal_extended_};
    }
    for (const auto& [day, close] : early_closes_) {
        // A holiday overrides an early close, as in local_session_on(); otherwise this entry would
        // replace the holiday's correction.
        if (holidays_.count(day)) continue;
        double regular_time = 0, extended_time = 0;
        // The limit lies beyond the end of the session, so all of it is counted. Closing at 13:00
        // instead of 16:00 with post-market to 20:00 corrects regular time by -10800 and extended
        // time by +10800.
        add_time_before(day, (day + 2) * kDay, regular_time, extended_time);
        corrections[day] = {regular_time - normal_regular_, extended_time - normal_extended_};
    }
    double regular_sum = 0, extended_sum = 0;
    // Running sums, so that one lookup gives the total of all corrections up to a date. The three
    // vectors share their index, and the map's date order is what the binary search in
    // clock_years() relies on.
    for (const auto& [day, c] : corrections) {
        regular_sum += c.first;
        extended_sum += c.second;
        exception_days_.push_back(day);
        regular_correction_.push_back(regular_sum);
        extended_correction_.push_back(extended_sum);
    }
}

// Variance time since the local epoch, in years. Whole days are counted by arithmetic and
// corrected by one binary search, so the cost hardly depends on how far `t` is from 1970.
double Calendar::clock_years(std::int64_t t) const {
    const std::int64_t local = zone_.to_local(t);
    // Sessions of trade dates up to `settled` have ended by `local`; the few after it are
    // counted one by one.
    const std::int64_t settled = floor_div(local, kDay) - 2;
    double regular = 0, extended = 0;
    if (settled >= 0) {
        const std::int64_t count = settled + 1;
        // Any seven days in a row hold five weekdays, so only the remainder is looked at. For 10
        // days from day 0, a Thursday, that is 5 plus days 7 and 8, as day 9 is a Saturday: 7 in
        // all.
        std::int64_t trading_days = every_day_ ? count : count / 7 * 5;
        if (!every_day_) {
            for (std::int64_t d = count / 7 * 7; d < count; ++d) trading_days += weekday_of(d) < 5;
        }
        regular = static_cast<double>(trading_days) * normal_regular_;
        extended = static_cast<double>(trading_days) * normal_extended_;
        // Finds the first exception after `settled`; the entry before it holds the sums of all
        // corrections up to that day.
        const auto it = std::upper_bound(exception_days_.begin(), exception_days_.end(), settled);
        if (it != exception_days_.begin()) {
            const auto i = static_cast<std::size_t>(it - exception_days_.begin() - 1);
            regular += regular_correction_[i];
            extended += extended_correction_[i];
        }
    }
    // Runs from yesterday to tomorrow, because tomorrow's session may already have opened this
    // evening.
    for (std::int64_t d = std::max<std::int64_t>(0, settled + 1); d <= settled + 3; ++d)
        add_time_before(d, local, regular, extended);
    // All elapsed time is charged at the closed rate first, then regular and extended time is
    // topped up by the difference to its own rate.
    const double variance_seconds = closed_rate_ * static_cast<double>(local) +
                                    (regular_rate_ - closed_rate_) * regular +
                                    (extended_rate_ - closed_rate_) * extended;
    return variance_seconds / kSecondsPerYear;
}

Sessions Sessions::parse(std::string_view json_text) {
    const json doc = json::parse(json_text);
    std::map<std::string, std::pair<TimeZone::Transition, TimeZone::Transition>> rules;
    for (const auto& [name, r] : doc.at("daylightRules").items())
        rules.insert_or_assign(
            name, std::pair{parse_transition(r.at("start")), parse_transition(r.at("end"))});
    std::map<std::string, TimeZone> zones;
    for (const auto& [name, z] : doc.at("timeZones").items()) {
        std::optional<std::pair<TimeZone::Transition, TimeZone::Transition>> rule;
        if (z.contains("daylight")) rule = rules.at(z.at("daylight").get<std::string>());
        zones.insert_or_assign(name,
                               TimeZone(parse_offset(z.at("standard").get<std::string>()), rule));
    }
    Sessions sessions;
    for (const auto& [id, c] : doc.at("calendars").items()) {
        Calendar cal;
        cal.id = id;
        cal.name = c.at("name").get<std::string>();
        cal.source = c.at("source").get<std::string>();
        const auto zone = zones.find(c.at("timeZone").get<std::string>());
        if (zone == zones.end()) throw std::runtime_error("sessions: " + id + ": unknown zone");
        cal.zone_ = zone->second;
        cal.zone_name = zone->first;
        const auto& regular = c.at("regular");
        cal.hours_.open = parse_clock_time(regular.at(0).get<std::string>());
        cal.hours_.close = parse_clock_time(regular.at(1).get<std::string>());
        cal.hours_.pre =
            c.contains("pre") ? parse_clock_time(c["pre"].get<std::string>()) : cal.hours_.open;
        cal.hours_.post =
            c.contains("post") ? parse_clock_time(c["post"].get<std::string>()) : cal.hours_.close;
        if (c.contains("break")) {
            cal.hours_.break_start = parse_clock_time(c["break"].at(0).get<std::string>());
            cal.hours_.break_end = parse_clock_time(c["break"].at(1).get<std::string>());
        }
        cal.opens_the_day_before_ = c.value("opensTheDayBefore", false);
        cal.every_day_ = c.value("days", std::string("Mon-Fri")) == "Mon-Sun";
        // The object needs a name of its own: items() only refers to it, and a temporary would be
        // gone before the loop body ran.
        const json holidays = c.value("holidays", json::object());
        for (const auto& [date, name] : holidays.items())
            cal.holidays_[parse_iso_date(date)] = name.get<std::string>();
        const json early_closes = c.value("earlyCloses", json::object());
        for (const auto& [date, time] : early_closes.items())
            cal.early_closes_[parse_iso_date(date)] = parse_clock_time(time.get<std::string>());
        // Must follow the holidays and early closes, which it turns into corrections, and run
        // once, since it appends to the vectors.
        cal.finish();
        sessions.calendars_.emplace(id, std::move(cal));
    }
    for (const auto& [exchange, id] : doc.at("exchanges").items()) {
        // Checked while loading, so that for_exchange() returns null only for an exchange that is
        // not listed.
        if (!sessions.calendars_.count(id.get<std::string>()))
            throw std::runtime_error("sessions: exchange " + exchange + ": unknown calendar");
        sessions.exchanges_[exchange] = id.get<std::string>();
    }
    return sessions;
}

const Calendar* Sessions::calendar(std::string_view id) const {
    const auto it = calendars_.find(id);
    return it == calendars_.end() ? nullptr : &it->second;
}

const Calendar* Sessions::for_exchange(std::string_view exchange) const {
    const auto it = exchanges_.find(exchange);
    return it == exchanges_.end() ? nullptr : calendar(it->second);
}

}  // namespace tarnvale::service::market
