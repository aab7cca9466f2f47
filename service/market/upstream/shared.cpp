#include "market/upstream/shared.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <random>

#include "db/pq_handles.hpp"

namespace tarnvale::service::market::upstream {
namespace {

using namespace std::chrono_literals;

// Unlogged: the tables hold nothing that a crash of the server may not lose, and their writes
// skip the write-ahead log. The lock orders instances that start together.
constexpr const char* kSchema = R"sql(
BEGIN;
SELECT pg_advisory_xact_lock(74616177);
CREATE UNLOGGED TABLE IF NOT EXISTS relay_answers (
  key TEXT PRIMARY KEY,
  value TEXT,
  fresh_until TIMESTAMPTZ NOT NULL
);
CREATE UNLOGGED TABLE IF NOT EXISTS relay_leases (
  key TEXT PRIMARY KEY,
  holder TEXT NOT NULL,
  until TIMESTAMPTZ NOT NULL
);
CREATE UNLOGGED TABLE IF NOT EXISTS relay_hold_offs (
  host TEXT PRIMARY KEY,
  failures INTEGER NOT NULL,
  until TIMESTAMPTZ NOT NULL
);
CREATE UNLOGGED TABLE IF NOT EXISTS relay_departures (
  name TEXT PRIMARY KEY,
  moments TIMESTAMPTZ[] NOT NULL
);
COMMIT;
)sql";

enum Statement : std::size_t {
    kFind,
    kStore,
    kTake,
    kRelease,
    kRenew,
    kHeldOff,
    kRefused,
    kAnswered,
    kReserve,
    kPrune,
};

// Every duration crosses as milliseconds; every moment is the server's, so instances whose
// clocks differ still agree on what is fresh and whose lease has run out.
constexpr std::array<const char*, 10> kStatements = {
    "SELECT key, value, (EXTRACT(EPOCH FROM fresh_until - now()) * 1000)::BIGINT "
    "FROM relay_answers WHERE key = ANY($1::TEXT[])",

    "INSERT INTO relay_answers (key, value, fresh_until) "
    "SELECT k, v, now() + f::FLOAT8 * INTERVAL '1 ms' "
    "FROM unnest($1::TEXT[], $2::TEXT[], $3::BIGINT[]) AS t(k, v, f) "
    "ON CONFLICT (key) DO UPDATE SET value = excluded.value, fresh_until = excluded.fresh_until",

    // In key order, so that two instances taking overlapping sets cannot deadlock.
    "INSERT INTO relay_leases AS l (key, holder, until) "
    "SELECT k, $2, now() + $3::FLOAT8 * INTERVAL '1 ms' FROM unnest($1::TEXT[]) AS k ORDER BY k "
    "ON CONFLICT (key) DO UPDATE SET holder = excluded.holder, until = excluded.until "
    "WHERE l.until <= now() RETURNING key",

    "DELETE FROM relay_leases WHERE key = ANY($1::TEXT[]) AND holder = $2",

    "UPDATE relay_leases SET until = now() + $2::FLOAT8 * INTERVAL '1 ms' WHERE holder = $1",

    "SELECT GREATEST(0, (EXTRACT(EPOCH FROM until - now()) * 1000)::BIGINT) "
    "FROM relay_hold_offs WHERE host = $1",

    // A refusal while the host is held off already is one that was under way when the hold-off
    // began: it counts for nothing, and its instance learns what is left of the running one.
    "WITH counted AS ("
    "  INSERT INTO relay_hold_offs AS h (host, failures, until) "
    "  VALUES ($1, 1, now() + GREATEST(LEAST($2::FLOAT8, $4::FLOAT8), "
    "    LEAST($3::FLOAT8, $4::FLOAT8)) * INTERVAL '1 ms') "
    "  ON CONFLICT (host) DO UPDATE SET failures = h.failures + 1, "
    "    until = now() + GREATEST(LEAST($2::FLOAT8 * power(2, h.failures), $4::FLOAT8), "
    "      LEAST($3::FLOAT8, $4::FLOAT8)) * INTERVAL '1 ms' "
    "  WHERE h.until <= now() RETURNING failures, until, true AS fresh) "
    "SELECT failures, (EXTRACT(EPOCH FROM until - now()) * 1000)::BIGINT, fresh FROM counted "
    "UNION ALL "
    "SELECT failures, (EXTRACT(EPOCH FROM until - now()) * 1000)::BIGINT, false "
    "FROM relay_hold_offs WHERE host = $1 AND NOT EXISTS (SELECT 1 FROM counted)",

    "UPDATE relay_hold_offs SET failures = 0 WHERE host = $1 AND failures <> 0",

    // The moments of the latest $1 requests, each reserved at once: a new one goes no sooner
    // than $2 ms after the one $1 places before it. The row's lock orders the instances, and
    // clock_timestamp() is the moment the lock was had, not the transaction's start.
    "INSERT INTO relay_departures AS d (name, moments) VALUES ('feed', ARRAY[clock_timestamp()]) "
    "ON CONFLICT (name) DO UPDATE SET moments = ("
    "  SELECT (d.moments || at)[GREATEST(1, cardinality(d.moments) + 2 - $1::INT):] FROM ("
    "    SELECT CASE WHEN cardinality(d.moments) < $1::INT THEN clock_timestamp() "
    "    ELSE GREATEST(clock_timestamp(), d.moments[cardinality(d.moments) + 1 - $1::INT] "
    "      + $2::FLOAT8 * INTERVAL '1 ms') END AS at) AS next) "
    "RETURNING GREATEST(0, CEIL(EXTRACT(EPOCH FROM moments[cardinality(moments)] "
    "  - clock_timestamp()) * 1000))::BIGINT",

    // Answers long stale are no use even while the feed is away; leases long run out belong to
    // instances that died holding them.
    "WITH gone AS (DELETE FROM relay_answers WHERE fresh_until < now() - INTERVAL '6 hours') "
    "DELETE FROM relay_leases WHERE until < now() - INTERVAL '1 minute'",
};

constexpr auto kConnectTimeout = "2";
constexpr auto kStatementTimeout = "SET statement_timeout = '2s'";
// How long an unreachable store is left alone before the next attempt to connect.
constexpr auto kRetryAfter = 5s;
constexpr std::size_t kStoresBetweenPrunes = 500;

std::string error_of(PGconn* conn) {
    std::string text = PQerrorMessage(conn);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

long long milliseconds(SteadyClock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::int64_t number_of(const PGresult* result, int row, int column) {
    const char* text = PQgetvalue(result, row, column);
    std::int64_t n = 0;
    std::from_chars(text, text + PQgetlength(result, row, column), n);
    return n;
}

// A PostgreSQL array literal: every element quoted, absent ones NULL.
std::string array_of(const std::vector<std::optional<std::string>>& items) {
    std::string out = "{";
    for (const auto& item : items) {
        if (out.size() > 1) out += ',';
        if (!item) {
            out += "NULL";
            continue;
        }
        out += '"';
        for (const char c : *item) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += '}';
    return out;
}

std::string array_of(const std::vector<std::string>& items) {
    return array_of(std::vector<std::optional<std::string>>(items.begin(), items.end()));
}

std::string holder_name() {
    std::array<char, 256> host{};
    gethostname(host.data(), host.size() - 1);
    std::random_device random;
    return std::string(host.data()) + ":" + std::to_string(getpid()) + ":" +
           std::to_string(random());
}

}  // namespace

// libpq connections are not shared between threads: each call borrows one. A failure to
// connect marks the store down for a while; the first failure and the recovery are logged.
class SharedStore::Connections {
  public:
    Connections(std::string url, Log log) : url_(std::move(url)), log_(std::move(log)) {}

    // The rows of one statement, or std::nullopt when the store did not run it.
    std::optional<db::PgResult> run(Statement statement, const std::vector<std::string>& params) {
        auto conn = borrow();
        if (!conn) return std::nullopt;
        std::vector<const char*> values;
        for (const auto& p : params) values.push_back(p.c_str());
        const std::string name = "relay_" + std::to_string(statement);
        db::PgResult result(PQexecPrepared(conn->get(), name.c_str(),
                                           static_cast<int>(values.size()), values.data(), nullptr,
                                           nullptr, 0));
        const auto status = PQresultStatus(result.get());
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            if (PQstatus(conn->get()) != CONNECTION_OK) {
                went_down(error_of(conn->get()));
                return std::nullopt;
            }
            log_("shared cache refused a statement: " + error_of(conn->get()));
            give_back(std::move(*conn));
            return std::nullopt;
        }
        give_back(std::move(*conn));
        return result;
    }

  private:
    std::optional<db::PgConnection> borrow() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                db::PgConnection conn = std::move(idle_.back());
                idle_.pop_back();
                return conn;
            }
            if (SteadyClock::now() < down_until_) return std::nullopt;
        }
        auto conn = connect();
        if (!conn) return std::nullopt;
        std::lock_guard lock(mutex_);
        if (down_) {
            down_ = false;
            log_("shared cache reachable again; the relay's instances share their answers");
        }
        return conn;
    }

    void give_back(db::PgConnection conn) {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(conn));
    }

    std::optional<db::PgConnection> connect() {
        const char* keywords[] = {"dbname", "connect_timeout", "application_name", nullptr};
        const char* values[] = {url_.c_str(), kConnectTimeout, "tarnvale-relay", nullptr};
        db::PgConnection conn(PQconnectdbParams(keywords, values, 1));
        if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
            went_down(conn ? error_of(conn.get()) : "out of memory");
            return std::nullopt;
        }
        PQsetNoticeProcessor(
            conn.get(), [](void*, const char*) {}, nullptr);
        if (!exec(conn.get(), kStatementTimeout) || !ensure_schema(conn.get())) {
            went_down(error_of(conn.get()));
            return std::nullopt;
        }
        for (std::size_t i = 0; i < kStatements.size(); ++i) {
            const std::string name = "relay_" + std::to_string(i);
            db::PgResult prepared(PQprepare(conn.get(), name.c_str(), kStatements[i], 0, nullptr));
            if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
                went_down(error_of(conn.get()));
                return std::nullopt;
            }
        }
        return conn;
    }

    bool ensure_schema(PGconn* conn) {
        {
            std::lock_guard lock(mutex_);
            if (schema_ready_) return true;
        }
        if (!exec(conn, kSchema)) return false;
        std::lock_guard lock(mutex_);
        schema_ready_ = true;
        return true;
    }

    static bool exec(PGconn* conn, const char* sql) {
        db::PgResult result(PQexec(conn, sql));
        const auto status = PQresultStatus(result.get());
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return true;
        db::PgResult(PQexec(conn, "ROLLBACK"));
        return false;
    }

    // Every idle connection goes too: after a failure they are likely as dead as this one.
    void went_down(const std::string& why) {
        std::lock_guard lock(mutex_);
        idle_.clear();
        down_until_ = SteadyClock::now() + kRetryAfter;
        if (down_) return;
        down_ = true;
        log_("shared cache unreachable (" + why +
             "); answering from this instance's own cache and holding off on its own until it is "
             "back");
    }

    std::string url_;
    Log log_;
    std::mutex mutex_;
    std::vector<db::PgConnection> idle_;
    SteadyClock::time_point down_until_{};
    bool down_ = false;
    bool schema_ready_ = false;
};

SharedStore::SharedStore(std::string url, Log log)
    : connections_(std::make_unique<Connections>(std::move(url), std::move(log))),
      holder_(holder_name()),
      renewer_([this] { renew_leases(); }) {}

SharedStore::~SharedStore() {
    {
        std::lock_guard lock(leases_mutex_);
        stopping_ = true;
    }
    leases_changed_.notify_all();
    renewer_.join();
}

std::optional<std::vector<std::optional<SharedAnswer>>> SharedStore::find(
    const std::vector<std::string>& keys) {
    auto result = connections_->run(kFind, {array_of(keys)});
    if (!result) return std::nullopt;
    std::vector<std::optional<SharedAnswer>> out(keys.size());
    const PGresult* rows = result->get();
    for (int r = 0; r < PQntuples(rows); ++r) {
        const std::string key(PQgetvalue(rows, r, 0), PQgetlength(rows, r, 0));
        SharedAnswer answer;
        if (!PQgetisnull(rows, r, 1)) {
            answer.text.emplace(PQgetvalue(rows, r, 1), PQgetlength(rows, r, 1));
        }
        answer.fresh_for = std::chrono::milliseconds(number_of(rows, r, 2));
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == key) out[i] = answer;
        }
    }
    return out;
}

bool SharedStore::store(const std::vector<SharedStoreItem>& items) {
    if (items.empty()) return true;
    std::vector<std::string> keys;
    std::vector<std::optional<std::string>> texts, fresh;
    for (const auto& item : items) {
        keys.push_back(item.key);
        texts.push_back(item.text);
        fresh.push_back(std::to_string(milliseconds(item.fresh)));
    }
    if (!connections_->run(kStore, {array_of(keys), array_of(texts), array_of(fresh)})) {
        return false;
    }
    stores_ += items.size();
    if (stores_.load() >= kStoresBetweenPrunes) {
        stores_ = 0;
        connections_->run(kPrune, {});
    }
    return true;
}

std::optional<std::vector<std::string>> SharedStore::take(const std::vector<std::string>& keys) {
    auto result =
        connections_->run(kTake, {array_of(keys), holder_, std::to_string(milliseconds(kLease))});
    if (!result) return std::nullopt;
    std::vector<std::string> taken;
    for (int r = 0; r < PQntuples(result->get()); ++r) {
        taken.emplace_back(PQgetvalue(result->get(), r, 0), PQgetlength(result->get(), r, 0));
    }
    if (!taken.empty()) {
        {
            std::lock_guard lock(leases_mutex_);
            leases_held_ += taken.size();
        }
        leases_changed_.notify_all();
    }
    return taken;
}

void SharedStore::release(const std::vector<std::string>& keys) {
    if (keys.empty()) return;
    connections_->run(kRelease, {array_of(keys), holder_});
    std::lock_guard lock(leases_mutex_);
    leases_held_ -= std::min(leases_held_, keys.size());
}

// A holder that is alive keeps its leases however slow the feed is; one that died loses them
// within a lease's length.
void SharedStore::renew_leases() {
    std::unique_lock lock(leases_mutex_);
    for (;;) {
        leases_changed_.wait(lock, [this] { return stopping_ || leases_held_ > 0; });
        if (stopping_) return;
        leases_changed_.wait_for(lock, kLease / 3, [this] { return stopping_; });
        if (stopping_) return;
        if (leases_held_ == 0) continue;
        lock.unlock();
        connections_->run(kRenew, {holder_, std::to_string(milliseconds(kLease))});
        lock.lock();
    }
}

std::optional<SteadyClock::duration> SharedStore::held_off(const std::string& host) {
    auto result = connections_->run(kHeldOff, {host});
    if (!result) return std::nullopt;
    if (PQntuples(result->get()) == 0) return SteadyClock::duration::zero();
    return std::chrono::milliseconds(number_of(result->get(), 0, 0));
}

std::optional<SharedHoldOff> SharedStore::refused(const std::string& host,
                                                  SteadyClock::duration first,
                                                  SteadyClock::duration at_least,
                                                  SteadyClock::duration longest) {
    auto result = connections_->run(
        kRefused, {host, std::to_string(milliseconds(first)),
                   std::to_string(milliseconds(at_least)), std::to_string(milliseconds(longest))});
    if (!result || PQntuples(result->get()) == 0) return std::nullopt;
    const PGresult* row = result->get();
    return SharedHoldOff{std::chrono::milliseconds(std::max<std::int64_t>(0, number_of(row, 0, 1))),
                         static_cast<int>(number_of(row, 0, 0)), PQgetvalue(row, 0, 2)[0] == 't'};
}

void SharedStore::answered(const std::string& host) { connections_->run(kAnswered, {host}); }

std::optional<SteadyClock::duration> SharedStore::reserve(int count, SteadyClock::duration span) {
    auto result =
        connections_->run(kReserve, {std::to_string(count), std::to_string(milliseconds(span))});
    if (!result || PQntuples(result->get()) == 0) return std::nullopt;
    return std::chrono::milliseconds(number_of(result->get(), 0, 0));
}

}  // namespace tarnvale::service::market::upstream
