#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::service::market {

// Local wall-clock time of a zone with at most one daylight-saving rule, as the data file gives it.
class TimeZone {
  public:
    struct Transition {
        int month = 3, sunday_on_or_after = 8;
        std::int64_t at = 0;  // seconds after midnight
        bool utc = false;     // `at` in UTC, else in the local time before the change
    };
    TimeZone() = default;
    TimeZone(std::int64_t standard_offset, std::optional<std::pair<Transition, Transition>> rule)
        : standard_(standard_offset), rule_(rule) {}

    std::int64_t offset_at(std::int64_t utc) const;
    std::int64_t to_local(std::int64_t utc) const { return utc + offset_at(utc); }
    // In the hour a change skips or repeats, the standard time's reading.
    std::int64_t to_utc(std::int64_t local) const;

  private:
    bool daylight_at(std::int64_t utc) const;
    std::int64_t change_instant(int year, const Transition& change, std::int64_t offset) const;

    std::int64_t standard_ = 0;
    std::optional<std::pair<Transition, Transition>> rule_;
};

enum class MarketState { Pre, Regular, Post, Closed };
std::string_view market_state_name(MarketState state);

// One trade date's session, in epoch seconds. Without pre- or post-market, `pre_start` is `open`
// and `post_end` is `close`; without a midday break, `break_start` and `break_end` are `close`.
struct Session {
    std::int64_t day = 0;  // the trade date, in days since 1970-01-01
    std::int64_t pre_start = 0, open = 0, break_start = 0, break_end = 0, close = 0, post_end = 0;
    bool operator==(const Session&) const = default;
};

// When an exchange trades: its regular and extended hours, trading days and holidays, and the
// variance clock that makes its instruments move mostly while it is open.
class Calendar {
  public:
    std::string id, name, source, zone_name;

    // The session of a trade date, absent on weekends and holidays.
    std::optional<Session> session_on(std::int64_t day) const;
    // "The day" at `t`: the latest session that has opened by then.
    Session day_at(std::int64_t t) const;
    // The sessions before and after a trade date's.
    Session session_before(std::int64_t day) const;
    Session session_after(std::int64_t day) const;
    bool is_trading_day(std::int64_t day) const { return session_on(day).has_value(); }
    MarketState state_at(std::int64_t t) const;
    // The latest moment not after `t` at which regular trading went on.
    std::int64_t regular_moment(std::int64_t t) const;
    // The trade date whose session holds local time `t`, or would if it traded.
    std::int64_t trade_date_of(std::int64_t t) const;
    const TimeZone& zone() const { return zone_; }

    // Years of variance by `t`: it runs fast in regular hours, slower in extended hours and slow
    // while the exchange is closed, so that a path on this clock moves mostly in sessions; it
    // averages one year per year.
    double clock_years(std::int64_t t) const;

  private:
    friend class Sessions;
    struct Hours {
        std::int64_t pre = 0, open = 0, break_start = -1, break_end = -1, close = 0, post = 0;
    };
    // A trade date's session in the exchange's local time: what session_on and the variance clock
    // both start from.
    std::optional<Session> local_session_on(std::int64_t day) const;
    // Local seconds of a trade date's regular and extended time before local time `local`.
    void add_time_before(std::int64_t day, std::int64_t local, double& regular,
                         double& extended) const;
    void finish();  // derives the clock's rates and the holidays' corrections

    TimeZone zone_;
    Hours hours_;
    bool opens_the_day_before_ = false;
    bool every_day_ = false;
    std::map<std::int64_t, std::string> holidays_;
    std::map<std::int64_t, std::int64_t>
        early_closes_;  // day → local close, seconds after midnight
    double regular_rate_ = 1, extended_rate_ = 1, closed_rate_ = 1;
    double normal_regular_ = 0, normal_extended_ = 0;  // seconds in a normal trading day
    // Per exceptional day: the corrections of regular and extended seconds, summed up to it.
    std::vector<std::int64_t> exception_days_;
    std::vector<double> regular_correction_, extended_correction_;
};

// Every calendar of the data file, and which one each exchange code follows.
class Sessions {
  public:
    static Sessions parse(std::string_view json_text);
    const Calendar* calendar(std::string_view id) const;
    const Calendar* for_exchange(std::string_view exchange) const;
    const std::map<std::string, Calendar, std::less<>>& calendars() const { return calendars_; }

  private:
    std::map<std::string, Calendar, std::less<>> calendars_;
    std::map<std::string, std::string, std::less<>> exchanges_;
};

std::int64_t days_from_civil(int year, unsigned month, unsigned day);
std::int64_t parse_iso_date(std::string_view text);  // YYYY-MM-DD → days since 1970-01-01
// 0 Monday … 6 Sunday.
int weekday_of(std::int64_t day);

}  // namespace tarnvale::service::market
