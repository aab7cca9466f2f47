#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "accounts/bodies.hpp"
#include "accounts/routes.hpp"
#include "accounts/validation.hpp"

namespace tarnvale::service {
namespace {

// An import of the largest size, written out as JSON, with room to spare.
constexpr std::size_t import_body_limit = 16 * 1024 * 1024;

nlohmann::json holding_json(const db::Holding& h) {
    nlohmann::json out{{"id", h.id},
                       {"symbol", h.symbol},
                       {"shares", h.shares},
                       {"costBasis", h.cost_basis},
                       {"purchasedAt", h.purchased_at}};
    if (h.notes) out["notes"] = *h.notes;
    return out;
}

nlohmann::json portfolio_json(const db::Portfolio& p) { return {{"id", p.id}, {"name", p.name}}; }

nlohmann::json entry_json(const db::LedgerEntry& e) {
    nlohmann::json out{{"id", e.id},
                       {"portfolioId", e.portfolio_id},
                       {"type", db::entry_type_name(e.type)},
                       {"date", e.date},
                       {"symbol", e.symbol},
                       {"quantity", e.quantity},
                       {"price", e.price},
                       {"fee", e.fee},
                       {"amount", e.amount},
                       {"ratio", e.ratio},
                       {"currency", e.currency}};
    if (e.note) out["note"] = *e.note;
    return out;
}

nlohmann::json position_json(const db::Position& p) {
    return {{"symbol", p.symbol},       {"currency", p.currency},
            {"quantity", p.quantity},   {"averageCost", p.average_cost()},
            {"cost", p.cost},           {"realised", p.realised},
            {"dividends", p.dividends}, {"fees", p.fees}};
}

std::string today() {
    using namespace std::chrono;
    return iso_date(floor<days>(system_clock::now()));
}

Checked<std::optional<std::int64_t>> optional_id(const ApiRequest& request, const char* name) {
    const auto text = request.query_value(name);
    if (!text || text->empty()) return std::optional<std::int64_t>{};
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), id);
    if (ec != std::errc{} || end != text->data() + text->size()) {
        return refuse(400, std::string(name) + " must be a whole number");
    }
    return std::optional<std::int64_t>{id};
}

Checked<std::int64_t> required_id(const ApiRequest& request, const char* name) {
    auto id = optional_id(request, name);
    if (!id) return fail(id.error());
    if (!*id) return refuse(400, std::string(name) + " is required");
    return **id;
}

// The store's answer, a refusal turned into its reply.
template <class T>
Checked<T> granted(db::Answer<db::Outcome<T>> answer) {
    if (!answer) return fail(storage_failure(answer.error()));
    if (auto* refusal = std::get_if<db::Refusal>(&*answer)) {
        return refuse(refusal->status, refusal->message);
    }
    return std::move(std::get<T>(*answer));
}

// Replies read from an account's ledgers (its holdings, its positions), each kept by the marks of
// the ledgers it was read from. They are worked out by replaying whole ledgers, which for a big
// portfolio costs far more than reading the marks, and the portfolio page reads them again at
// every refresh while they seldom change. Past the budget the kept texts make room all at once,
// each read again once.
class KeptLedgerReplies {
  public:
    // An account, and the portfolio asked for or 0 for all of them.
    using Key = std::pair<std::int64_t, std::int64_t>;
    using Marks = std::vector<db::LedgerMark>;

    std::shared_ptr<const std::string> find(const Key& key, const Marks& marks) const {
        std::shared_lock lock(mutex_);
        const auto it = texts_.find(key);
        if (it == texts_.end() || it->second.marks != marks) return nullptr;
        return it->second.text;
    }

    void keep(const Key& key, Marks marks, std::shared_ptr<const std::string> text) {
        std::unique_lock lock(mutex_);
        if (const auto it = texts_.find(key); it != texts_.end()) {
            bytes_ -= it->second.text->size();
            texts_.erase(it);
        }
        if (text->size() > budget) return;
        if (bytes_ + text->size() > budget) {
            texts_.clear();
            bytes_ = 0;
        }
        bytes_ += text->size();
        texts_.emplace(key, Kept{std::move(marks), kept_text(std::move(text))});
    }

  private:
    // Some 150 portfolios of 1,000 holdings.
    static constexpr std::size_t budget = 16 << 20;
    struct Kept {
        Marks marks;
        std::shared_ptr<const std::string> text;
    };
    mutable std::shared_mutex mutex_;
    std::map<Key, Kept> texts_;
    std::size_t bytes_ = 0;
};

// A list the store read, drawn as the array of a reply.
template <class Items, class Draw>
nlohmann::json json_rows(const Items& items, Draw draw) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : items) out.push_back(draw(item));
    return out;
}

// Where a read's reply is kept: its key and the marks of the ledgers it sums.
struct KeptPlace {
    KeptLedgerReplies::Key key;
    KeptLedgerReplies::Marks marks;
};

// The holdings are the first portfolio's.
KeptPlace holdings_place(const db::MarkedUser& found) {
    KeptPlace place{{found.user.id, 0}, {}};
    if (!found.portfolios.empty()) place.marks.push_back(found.portfolios.front());
    return place;
}

// A kept reply answered where its request was read, when the store tells at once that the
// ledgers it sums have not changed; nothing otherwise (signed out, a store that would make it
// wait, nothing kept), and the read goes where it may wait.
template <class Place>
std::optional<ApiResponse> kept_at_once(const ApiRequest& request, Accounts& accounts,
                                        const KeptLedgerReplies& kept, Place place_of) {
    const auto found = authenticate_marked_at_once(request, accounts.db);
    if (!found || !*found) return std::nullopt;
    const std::optional<KeptPlace> place = place_of(**found);
    if (!place) return std::nullopt;
    auto text = kept.find(place->key, place->marks);
    if (!text) return std::nullopt;
    return text_reply(std::move(text));
}

// Marks are read before the ledgers: a change that lands between the two is in the text kept
// under the marks before it, so the next read, which sees the new marks, reads again.
ApiResponse list_holdings(const ApiRequest& request, Accounts& accounts, KeptLedgerReplies& kept) {
    const auto found = authenticate_marked(request, accounts.db);
    if (!found) return found.error();
    auto [key, marks] = holdings_place(*found);
    if (auto text = kept.find(key, marks)) return text_reply(std::move(text));
    const auto holdings = stored(accounts.db.holdings(key.first));
    if (!holdings) return holdings.error();
    auto text = std::make_shared<const std::string>(
        serialise_json({{"holdings", json_rows(*holdings, holding_json)}}));
    kept.keep(key, std::move(marks), text);
    return text_reply(std::move(text));
}

// The signed-in account and the row of its own that the query's id names.
struct Named {
    std::int64_t user_id;
    std::int64_t id;
};

Checked<Named> named(const ApiRequest& request, Accounts& accounts) {
    const auto user = authenticate(request, accounts.db);
    if (!user) return fail(user.error());
    const auto id = required_id(request, "id");
    if (!id) return fail(id.error());
    return Named{user->id, *id};
}

ApiResponse add_holding(const ApiRequest& request, Accounts& accounts) {
    const auto asked = posted(request, accounts);
    if (!asked) return asked.error();
    const auto holding = read_holding(asked->body);
    if (!holding) return holding.error();
    const auto added =
        stored(accounts.db.add_holding(asked->user_id, *holding, epoch_seconds_now()));
    if (!added) return added.error();
    return json_reply(holding_json(*added), 201);
}

ApiResponse remove_holding(const ApiRequest& request, Accounts& accounts) {
    const auto row = named(request, accounts);
    if (!row) return row.error();
    const auto removed = stored(accounts.db.remove_holding(row->user_id, row->id));
    if (!removed) return removed.error();
    // Another account's holding is reported exactly like a missing one.
    if (!*removed) return error_reply(404, "No such holding");
    return json_reply(nlohmann::json::object());
}

// A PUT or DELETE of the row the query's id names: the store refuses another account's row as a
// missing one.
template <auto read, auto replace, auto draw>
ApiResponse replace_named(const ApiRequest& request, Accounts& accounts) {
    const auto row = named(request, accounts);
    if (!row) return row.error();
    const auto body = parse_json_object(request.body);
    if (!body) return body.error();
    const auto value = read(*body);
    if (!value) return value.error();
    const auto replaced = granted((accounts.db.*replace)(row->user_id, row->id, *value));
    if (!replaced) return replaced.error();
    return json_reply(draw(*replaced));
}

template <auto remove>
ApiResponse remove_named(const ApiRequest& request, Accounts& accounts) {
    const auto row = named(request, accounts);
    if (!row) return row.error();
    const auto removed = granted((accounts.db.*remove)(row->user_id, row->id));
    if (!removed) return removed.error();
    return json_reply(nlohmann::json::object());
}

ApiResponse list_portfolios(const ApiRequest& request, Accounts& accounts) {
    const auto user = authenticate(request, accounts.db);
    if (!user) return user.error();
    const auto portfolios = stored(accounts.db.portfolios(user->id, epoch_seconds_now()));
    if (!portfolios) return portfolios.error();
    return json_reply({{"portfolios", json_rows(*portfolios, portfolio_json)}});
}

ApiResponse create_portfolio(const ApiRequest& request, Accounts& accounts) {
    const auto asked = posted(request, accounts);
    if (!asked) return asked.error();
    const auto name = read_portfolio_name(asked->body);
    if (!name) return name.error();
    const auto made =
        granted(accounts.db.create_portfolio(asked->user_id, *name, epoch_seconds_now()));
    if (!made) return made.error();
    return json_reply(portfolio_json(*made), 201);
}

ApiResponse list_entries(const ApiRequest& request, Accounts& accounts) {
    const auto user = authenticate(request, accounts.db);
    if (!user) return user.error();
    const auto portfolio = optional_id(request, "portfolio");
    if (!portfolio) return portfolio.error();
    const auto entries = granted(accounts.db.ledger(user->id, *portfolio));
    if (!entries) return entries.error();
    return json_reply({{"transactions", json_rows(*entries, entry_json)}});
}

// The positions of the portfolio asked for, or of all of them (0).
KeptPlace positions_place(const db::MarkedUser& found, std::optional<std::int64_t> portfolio) {
    KeptPlace place{{found.user.id, portfolio.value_or(0)}, {}};
    for (const auto& mark : found.portfolios) {
        if (!portfolio || mark.portfolio_id == *portfolio) place.marks.push_back(mark);
    }
    return place;
}

// Positions of one portfolio, or of every portfolio side by side: each portfolio keeps its own
// average cost, so those of all are the sums of each one's.
ApiResponse list_positions(const ApiRequest& request, Accounts& accounts, KeptLedgerReplies& kept) {
    const auto found = authenticate_marked(request, accounts.db);
    if (!found) return found.error();
    const std::int64_t user_id = found->user.id;
    const auto portfolio = optional_id(request, "portfolio");
    if (!portfolio) return portfolio.error();
    auto [key, marks] = positions_place(*found, *portfolio);
    // A portfolio the account does not have is refused below, and nothing is kept for it.
    const bool owned = !*portfolio || !marks.empty();
    if (owned) {
        if (auto text = kept.find(key, marks)) return text_reply(std::move(text));
    }
    auto entries = granted(accounts.db.ledger(user_id, *portfolio));
    if (!entries) return entries.error();
    std::map<std::int64_t, std::vector<db::LedgerEntry>> by_portfolio;
    for (auto& e : *entries) by_portfolio[e.portfolio_id].push_back(std::move(e));
    std::vector<db::Position> summed;
    std::map<std::string, std::size_t> index;
    for (auto& [id, ledger] : by_portfolio) {
        for (const auto& p : db::replay(std::move(ledger)).positions) {
            auto [it, added] = index.try_emplace(p.symbol, summed.size());
            if (added) {
                summed.push_back(p);
                continue;
            }
            db::Position& sum = summed[it->second];
            sum.quantity += p.quantity;
            sum.cost += p.cost;
            sum.realised += p.realised;
            sum.dividends += p.dividends;
            sum.fees += p.fees;
        }
    }
    auto text = std::make_shared<const std::string>(
        serialise_json({{"positions", json_rows(summed, position_json)}}));
    if (owned) kept.keep(key, std::move(marks), text);
    return text_reply(std::move(text));
}

Checked<db::NewLedgerEntry> read_entry(const nlohmann::json& body) {
    return read_ledger_entry(body, today());
}

ApiResponse add_entry(const ApiRequest& request, Accounts& accounts) {
    const auto asked = posted(request, accounts);
    if (!asked) return asked.error();
    const auto portfolio = read_portfolio_id(asked->body);
    if (!portfolio) return portfolio.error();
    const auto entry = read_entry(asked->body);
    if (!entry) return entry.error();
    const auto recorded = granted(accounts.db.record(asked->user_id, *portfolio, {*entry},
                                                     std::nullopt, epoch_seconds_now()));
    if (!recorded) return recorded.error();
    return json_reply(entry_json(recorded->entries.front()), 201);
}

ApiResponse import_entries(const ApiRequest& request, Accounts& accounts) {
    const auto asked = posted(request, accounts);
    if (!asked) return asked.error();
    const auto import = read_import(asked->body, today());
    if (!import) return import.error();
    const auto recorded = granted(accounts.db.record(
        asked->user_id, import->portfolio_id, import->entries, import->key, epoch_seconds_now()));
    if (!recorded) return recorded.error();
    return json_reply({{"imported", recorded->count}, {"repeated", recorded->repeated}},
                      recorded->repeated ? 200 : 201);
}

}  // namespace

void register_portfolio_routes(Router& router, Accounts& accounts) {
    const auto route = [&](const char* method, const char* path, auto handler,
                           std::size_t body_limit = 0) {
        router.add(
            method, path,
            [&accounts, handler](const ApiRequest& r) { return handler(r, accounts); }, Pace::Store,
            body_limit);
    };
    // The two reads of whole ledgers answer a kept reply where their request was read when they
    // can: going to the store's threads and back would cost them more than the reading.
    const auto kept_read = [&](const char* path, auto read, auto place_of) {
        const auto kept = std::make_shared<KeptLedgerReplies>();
        router.add(
            "GET", path,
            [&accounts, kept, read](const ApiRequest& r) { return read(r, accounts, *kept); },
            Pace::Store, 0,
            [&accounts, kept, place_of](const ApiRequest& r) {
                return kept_at_once(r, accounts, *kept, [&](const db::MarkedUser& found) {
                    return place_of(r, found);
                });
            });
    };
    kept_read("/api/portfolio/holdings", list_holdings,
              [](const ApiRequest&, const db::MarkedUser& found) {
                  return std::optional<KeptPlace>(holdings_place(found));
              });
    route("POST", "/api/portfolio/holdings", add_holding);
    route("DELETE", "/api/portfolio/holdings", remove_holding);
    route("GET", "/api/portfolios", list_portfolios);
    route("POST", "/api/portfolios", create_portfolio);
    route("PUT", "/api/portfolios",
          replace_named<read_portfolio_name, &db::Database::rename_portfolio, portfolio_json>);
    route("DELETE", "/api/portfolios", remove_named<&db::Database::remove_portfolio>);
    route("GET", "/api/portfolio/transactions", list_entries);
    route("POST", "/api/portfolio/transactions", add_entry);
    route("PUT", "/api/portfolio/transactions",
          replace_named<read_entry, &db::Database::replace_entry, entry_json>);
    route("DELETE", "/api/portfolio/transactions", remove_named<&db::Database::remove_entry>);
    kept_read("/api/portfolio/positions", list_positions,
              [](const ApiRequest& r, const db::MarkedUser& found) -> std::optional<KeptPlace> {
                  const auto portfolio = optional_id(r, "portfolio");
                  if (!portfolio) return std::nullopt;
                  return positions_place(found, *portfolio);
              });
    route("POST", "/api/portfolio/import", import_entries, import_body_limit);
}

}  // namespace tarnvale::service
