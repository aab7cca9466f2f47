#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/error.hpp"
#include "db/ledger.hpp"

namespace tarnvale::service::db {

struct User {
    std::int64_t id = 0;
    std::string email;
    std::optional<std::string> name;
    std::string password_hash;
};

// A session as registration opens it, together with the account.
struct NewSession {
    std::string token_digest;
    std::int64_t expires_at = 0;
};

// One failure counter of the sign-in throttle. Times are epoch milliseconds.
struct Counter {
    std::int64_t failures = 0;
    std::int64_t last_failure = 0;
    std::int64_t blocked_until = 0;
};

// The throttle keeps this many kinds of counter, each a table of its own with a shared overflow
// counter; the kinds are numbered from zero.
inline constexpr std::size_t counter_kinds = 3;
using CounterKeys = std::array<std::string, counter_kinds>;

// One kind's counters as an attempt finds them.
struct HeldCounter {
    std::optional<Counter> own;  // the attempt's own, when the store holds one
    Counter shared;              // the kind's overflow counter
};

// Per kind, the counters an attempt finds and how many counters the kind holds, its shared
// counter not included.
struct CounterView {
    std::array<HeldCounter, counter_kinds> found{};
    std::array<std::int64_t, counter_kinds> held{};
};

// The sign-in counters for the span of one step of the throttle. Steps on one store, from every
// instance, run one at a time, so what a step reads stays true until it ends; it stores nothing
// unless commit() succeeds.
class CounterStep {
  public:
    virtual ~CounterStep() = default;
    // How many counters of the kind are held now, its shared counter not included.
    virtual std::int64_t held(std::size_t kind) const = 0;
    // Per kind, what is held under that kind's key. A key is written or removed only after it
    // was read in the same step.
    virtual Answer<CounterView> read(const CounterKeys& keys) = 0;
    // An empty key names the kind's shared counter.
    virtual Done write(std::size_t kind, const std::string& key, const Counter& counter) = 0;
    virtual Done remove(std::size_t kind, const std::string& key) = 0;
    // Removes the kind's counters that delay nobody at `now` and last failed before
    // `stale_before`.
    virtual Done sweep(std::size_t kind, std::int64_t now, std::int64_t stale_before) = 0;
    virtual Done commit() = 0;
};

struct NewHolding {
    std::string symbol;
    double shares = 0;
    double cost_basis = 0;
    std::string purchased_at;
    std::optional<std::string> notes;
};

struct Holding : NewHolding {
    std::int64_t id = 0;
};

inline constexpr std::size_t max_watchlists = 50;
inline constexpr std::size_t max_watchlist_symbols = 500;
inline constexpr std::size_t max_synced_alerts = 500;

// A named list of symbols, the account's lists and each list's symbols in their stored order.
struct Watchlist {
    std::int64_t id = 0;
    std::string name;
    std::vector<std::string> symbols;
};

// How a change of the lists ended: done, or why the store left everything as it was.
enum class ListChange {
    done,
    no_list,         // the account has no list with that id
    name_taken,      // another of the account's lists has that name, in any case
    too_many_lists,  // the account holds max_watchlists already
    list_full,       // the list holds max_watchlist_symbols already
    already_listed,  // the symbol is in the list
    not_listed,      // the symbol is not in the list
    last_list,       // an account keeps at least one list
};

struct ListCreated {
    ListChange change = ListChange::done;
    std::int64_t id = 0;  // the new list's, when done
};

// A price alert as the account keeps it; what the client's engine has seen of prices stays on
// each machine. `created_at` is in epoch milliseconds, as the client counts.
struct SyncedAlert {
    std::string id;
    std::string symbol;
    std::string direction;
    double price = 0;
    std::int64_t created_at = 0;
};

enum class AlertChange { done, too_many };

struct Portfolio {
    std::int64_t id = 0;
    std::string name;
};

// What an account's holdings are worked out from: its first portfolio, and the revision of that
// portfolio's ledger, which every change of the ledger moves on.
struct LedgerMark {
    std::int64_t portfolio_id = 0;
    std::int64_t revision = 0;
    bool operator==(const LedgerMark&) const = default;
};

struct MarkedUser {
    User user;
    std::vector<LedgerMark> portfolios;  // every portfolio's, in the order they were created
};

// A change the store declined, with the status and the text its reply carries: a missing row
// (404), a taken name or a rule of the ledger (409). Nothing of the change was stored.
struct Refusal {
    int status = 409;
    std::string message;
};
template <class T>
using Outcome = std::variant<T, Refusal>;

// What recording entries stored. A repeated import stores nothing and tells how many entries
// its first delivery stored.
struct Recorded {
    std::vector<LedgerEntry> entries;
    std::int64_t count = 0;
    bool repeated = false;
};

// The accounts store. Every call is safe from any thread; every account-owned row is reached
// only through its owner's id, so one account can never name another's rows. Times are epoch
// seconds.
class Database {
  public:
    virtual ~Database() = default;

    // Absent when the e-mail address is already registered. The account and its first session
    // are stored together or not at all.
    virtual Answer<std::optional<User>> create_user(const std::string& email,
                                                    const std::optional<std::string>& name,
                                                    const std::string& password_hash,
                                                    std::int64_t now,
                                                    const NewSession& first_session) = 0;
    virtual Answer<std::optional<User>> find_user_by_email(const std::string& email) = 0;

    virtual Done create_session(std::int64_t user_id, const std::string& token_digest,
                                std::int64_t now, std::int64_t expires_at) = 0;
    // The owner of an unexpired session.
    virtual Answer<std::optional<User>> find_session_user(const std::string& token_digest,
                                                          std::int64_t now) = 0;
    // The same, with the marks of the account's portfolios: while the marks of the ledgers a
    // read takes in stay, so does what it reads (holdings() reads the first portfolio's). One
    // statement, since a read that finds its reply kept asks the store nothing else.
    virtual Answer<std::optional<MarkedUser>> find_session_user_marked(
        const std::string& token_digest, std::int64_t now) = 0;
    // The same when the store can answer without waiting for anything (a connection of its own
    // free, no lock in the way, nothing to ask over the network), and nothing otherwise.
    virtual std::optional<Answer<std::optional<MarkedUser>>> find_session_user_marked_at_once(
        const std::string& token_digest, std::int64_t now) = 0;

    // The account's first list, as clients that know of one list see it: its symbols in their
    // stored order.
    virtual Answer<std::vector<std::string>> watchlist(std::int64_t user_id) = 0;
    // To the first list; adding a listed symbol changes nothing and is no failure.
    virtual Answer<ListChange> add_to_watchlist(std::int64_t user_id, const std::string& symbol,
                                                std::int64_t now) = 0;
    // False when the symbol was not listed.
    virtual Answer<bool> remove_from_watchlist(std::int64_t user_id, const std::string& symbol) = 0;

    // Every list of the account, in their order, each with its symbols in theirs. An account
    // is created with one list, "My watchlist", and always keeps one.
    virtual Answer<std::vector<Watchlist>> watchlists(std::int64_t user_id) = 0;
    // Names are compared without regard to ASCII case. The new list comes last.
    virtual Answer<ListCreated> create_watchlist(std::int64_t user_id, const std::string& name,
                                                 std::int64_t now) = 0;
    virtual Answer<ListChange> rename_watchlist(std::int64_t user_id, std::int64_t list_id,
                                                const std::string& name) = 0;
    virtual Answer<ListChange> delete_watchlist(std::int64_t user_id, std::int64_t list_id) = 0;
    // Each change of a list's symbols touches only the symbol named, so that two clients
    // changing one list at once both keep what they did: the later change of a symbol wins.
    // The symbol comes last.
    virtual Answer<ListChange> add_to_list(std::int64_t user_id, std::int64_t list_id,
                                           const std::string& symbol, std::int64_t now) = 0;
    virtual Answer<ListChange> remove_from_list(std::int64_t user_id, std::int64_t list_id,
                                                const std::string& symbol) = 0;
    // Puts the symbol just before `before`, or last when `before` is absent or not listed.
    virtual Answer<ListChange> move_in_list(std::int64_t user_id, std::int64_t list_id,
                                            const std::string& symbol,
                                            const std::optional<std::string>& before) = 0;

    // In the order they were first stored.
    virtual Answer<std::vector<SyncedAlert>> alerts(std::int64_t user_id) = 0;
    // Stores the alert under its id, replacing what that id held.
    virtual Answer<AlertChange> put_alert(std::int64_t user_id, const SyncedAlert& alert) = 0;
    // False when the account has no alert with that id.
    virtual Answer<bool> remove_alert(std::int64_t user_id, const std::string& alert_id) = 0;

    // The open positions of the account's first portfolio, in the order of their symbols' first
    // entries; each is named by the id of that entry.
    virtual Answer<std::vector<Holding>> holdings(std::int64_t user_id) = 0;
    // A buy in the account's first portfolio; the holding is named by the buy's id.
    virtual Answer<Holding> add_holding(std::int64_t user_id, const NewHolding& holding,
                                        std::int64_t now) = 0;
    // Removes every entry of the named entry's symbol from its portfolio. False when the account
    // has no entry with that id.
    virtual Answer<bool> remove_holding(std::int64_t user_id, std::int64_t holding_id) = 0;

    // In the order they were created; an account that has none is given one named "Main".
    virtual Answer<std::vector<Portfolio>> portfolios(std::int64_t user_id, std::int64_t now) = 0;
    virtual Answer<Outcome<Portfolio>> create_portfolio(std::int64_t user_id,
                                                        const std::string& name,
                                                        std::int64_t now) = 0;
    virtual Answer<Outcome<Portfolio>> rename_portfolio(std::int64_t user_id,
                                                        std::int64_t portfolio_id,
                                                        const std::string& name) = 0;
    // With its entries. An account's last portfolio stays.
    virtual Answer<Outcome<Unit>> remove_portfolio(std::int64_t user_id,
                                                   std::int64_t portfolio_id) = 0;

    // One portfolio's entries, or those of all the account's portfolios, in the ledger's order:
    // by date, then in the order they were recorded.
    virtual Answer<Outcome<std::vector<LedgerEntry>>> ledger(
        std::int64_t user_id, std::optional<std::int64_t> portfolio_id) = 0;
    // All the entries or none: refused when one would sell more than is held at its date. An
    // import key names one import of a portfolio: its later deliveries store nothing.
    virtual Answer<Outcome<Recorded>> record(std::int64_t user_id, std::int64_t portfolio_id,
                                             const std::vector<NewLedgerEntry>& entries,
                                             const std::optional<std::string>& import_key,
                                             std::int64_t now) = 0;
    // Refused, like record, when the ledger would not stand without the entry as it was.
    virtual Answer<Outcome<LedgerEntry>> replace_entry(std::int64_t user_id, std::int64_t entry_id,
                                                       const NewLedgerEntry& entry) = 0;
    virtual Answer<Outcome<Unit>> remove_entry(std::int64_t user_id, std::int64_t entry_id) = 0;

    // Waits for the sign-in counters to be free of every other step, on any instance.
    virtual Answer<std::unique_ptr<CounterStep>> sign_in_counters() = 0;
    // The counters as last stored, read without waiting for the step under way.
    virtual Answer<CounterView> peek_sign_in_counters(const CounterKeys& keys) = 0;

    // The value stored under `name`, the same for every instance on the store: `candidate` is
    // stored when there is none yet, so the first instance to ask chooses it.
    virtual Answer<std::string> shared_secret(const std::string& name,
                                              const std::string& candidate) = 0;

    // Reaches the store and reads its schema's version: it answers when the store can serve.
    virtual Done ping() = 0;
};

// "sqlite:PATH" or a libpq URL ("postgresql://…" or "postgres://…"). Creates or migrates the
// schema before returning. `connections` bounds the PostgreSQL pool, and is the number of
// SQLite connections that read beside the one that writes.
Result<std::unique_ptr<Database>> open_database(std::string_view url, std::size_t connections);

}  // namespace tarnvale::service::db
