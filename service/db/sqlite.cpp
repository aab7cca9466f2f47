/*
 * Runs the store's numbered statements against SQLite. Opening sets up one writing connection,
 * brings the schema up to date, prepares the statements on it and then prepares the reading ones
 * again on a set of reader connections. After that a call names a statement by its index: reads go
 * to a reader if there are any, writes to the writing connection under its lock, and a transaction
 * keeps that lock from BEGIN until it is destroyed. Errors while opening come back as text, later
 * ones as an `Error` that says whether a retry may help.
 */
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "db/backend.hpp"
#include "db/schema.hpp"

namespace tarnvale::service::db {
namespace {

struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Connection = std::unique_ptr<sqlite3, CloseDatabase>;
using Prepared = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// How long a statement waits for another connection's lock before it fails busy.
constexpr int kBusyTimeoutMs = 5000;

std::string message(sqlite3* db, std::string_view what) {
    return std::string(what) + ": " + sqlite3_errmsg(db);
}

// Runs the statements in the text up to the first that fails. The copy supplies the terminating
// zero that a string_view need not have.
Status exec(sqlite3* db, std::string_view sql) {
    if (sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        return Status::failure(message(db, "SQLite"));
    }
    return success();
}

Result<Prepared> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &raw, nullptr) != SQLITE_OK) {
        return Result<Prepared>::failure(message(db, "SQLite could not prepare a statement"));
    }
    return Prepared(raw);
}

// COALESCE turns an empty table into version 0, so a row comes back either way. Returning
// finalizes the statement, which leaves no read open when the migrations drop tables.
Result<std::int64_t> schema_version(sqlite3* db) {
    auto statement = prepare(db, "SELECT COALESCE(MAX(version), 0) FROM schema_version");
    if (!statement) return Result<std::int64_t>::failure(statement.error());
    if (sqlite3_step(statement->get()) != SQLITE_ROW) {
        return Result<std::int64_t>::failure(message(db, "SQLite"));
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(statement->get(), 0));
}

// Takes the write lock before reading the version, so when two processes open the same file the
// second waits, then finds the work done. Scripts and version record commit together: a failure on
// the way leaves the database at its old version.
Status migrate(sqlite3* db) {
    if (auto s = exec(db, "BEGIN IMMEDIATE"); !s) return s;
    // The text is complete before ROLLBACK runs and can replace the connection's error message.
    auto fail = [db](std::string text) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return Status::failure(std::move(text));
    };
    if (auto s = exec(db, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        !s) {
        return fail(s.error());
    }
    auto version = schema_version(db);
    if (!version) return fail(version.error());
    const auto migrations =
        schema_migrations({"INTEGER PRIMARY KEY AUTOINCREMENT", "INTEGER", "REAL"});
    const auto known = static_cast<std::int64_t>(migrations.size());
    if (version.value() > known) {
        return fail("the database's schema (version " + std::to_string(version.value()) +
                    ") is newer than this service knows");
    }
    // From version 3 with 5 known, this runs indexes 3 and 4; the one row added below says 5, and
    // MAX picks it over older rows.
    for (auto v = version.value(); v < known; ++v) {
        if (auto s = exec(db, migrations[v]); !s) return fail(s.error());
    }
    if (version.value() < known) {
        auto record = prepare(db, "INSERT INTO schema_version (version) VALUES (?1)");
        if (!record) return fail(record.error());
        sqlite3_bind_int64(record->get(), 1, known);
        if (sqlite3_step(record->get()) != SQLITE_DONE) return fail(message(db, "SQLite"));
    }
    if (auto s = exec(db, "COMMIT"); !s) return fail(s.error());
    return success();
}

// Extended codes keep the primary one in the low byte: SQLITE_BUSY_SNAPSHOT, 517, masks to 5,
// SQLITE_BUSY.
Error step_error(sqlite3* db, int rc) {
    const int primary = rc & 0xFF;
    return Error{message(db, "SQLite"), primary == SQLITE_BUSY || primary == SQLITE_LOCKED};
}

// A connection of its own for statements that only read, with those statements prepared on it:
// in WAL mode readers run beside each other and beside the writer, and a statement run outside a
// transaction sees every commit made before it started, whichever connection made it.
struct Reader {
    // The connection is opened without SQLite's own locking, so this must be held for each
    // statement run on it.
    std::mutex mutex;
    Connection db;
    std::vector<Prepared> statements;  // null where the statement writes
};

// The statement and reader lists stay as they are after construction, which lets run() and
// run_at_once() look up an index before taking a lock.
class SqliteBackend final : public Backend {
  public:
    SqliteBackend(Connection db, std::vector<Prepared> statements,
                  std::vector<std::unique_ptr<Reader>> readers)
        : db_(std::move(db)), statements_(std::move(statements)), readers_(std::move(readers)) {}

    Answer<Rows> run(std::size_t index, const std::vector<Value>& params) override {
        // The first reader speaks for all, since open_readers() leaves the same slots null in
        // each; at() throws on an index out of range.
        if (!readers_.empty() && readers_.front()->statements.at(index)) {
            Reader& reader = take_reader();
            std::lock_guard lock(reader.mutex, std::adopt_lock);
            return execute(reader.db.get(), reader.statements[index].get(), params);
        }
        // The writing connection serves every thread; the lock keeps a statement's bind, step
        // and reset together.
        std::lock_guard lock(mutex_);
        return execute(index, params);
    }

    // On a free reader, which WAL lets read beside the writer; a moment's lock that would make
    // it wait (another process recovering the log, say) sends the caller to run() instead.
    std::optional<Answer<Rows>> run_at_once(std::size_t index,
                                            const std::vector<Value>& params) override {
        if (readers_.empty() || !readers_.front()->statements.at(index)) return std::nullopt;
        for (const auto& reader : readers_) {
            std::unique_lock lock(reader->mutex, std::try_to_lock);
            if (!lock) continue;
            // Zero makes a lock fail at once instead of after 5 seconds. The usual wait is put
            // back before the reader is unlocked, because the next run() on it counts on that.
            sqlite3_busy_timeout(reader->db.get(), 0);
            auto rows = execute(reader->db.get(), reader->statements[index].get(), params);
            sqlite3_busy_timeout(reader->db.get(), kBusyTimeoutMs);
            if (!rows && rows.error().busy) return std::nullopt;
            return rows;
        }
        return std::nullopt;
    }

    Answer<std::unique_ptr<Transaction>> begin() override;

    // With the connection's lock held.
    Answer<Rows> execute(std::size_t index, const std::vector<Value>& params) {
        return execute(db_.get(), statements_.at(index).get(), params);
    }

    // With the connection's lock held.
    Done control(const char* sql) {
        const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return fail(step_error(db_.get(), rc));
        return Unit{};
    }

  private:
    // A free reader, locked; the next in turn when all are busy.
    Reader& take_reader() {
        // The counter only spreads the load and guards no data, so relaxed order is enough. With 3
        // readers, a start of 5 tries readers 2, 0 and 1, then waits for 2.
        const std::size_t start = next_reader_.fetch_add(1, std::memory_order_relaxed);
        for (std::size_t i = 0; i < readers_.size(); ++i) {
            Reader& reader = *readers_[(start + i) % readers_.size()];
            if (reader.mutex.try_lock()) return reader;
        }
        Reader& reader = *readers_[start % readers_.size()];
        reader.mutex.lock();
        return reader;
    }

    static Answer<Rows> execute(sqlite3* db, sqlite3_stmt* statement,
                                const std::vector<Value>& params) {
        // Bindings outlive a reset: without the clear, a parameter left out of `params` would keep
        // the last caller's value instead of null.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        for (std::size_t i = 0; i < params.size(); ++i)
            bind(statement, static_cast<int>(i + 1), params[i]);

        Rows rows;
        for (;;) {
            const int rc = sqlite3_step(statement);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) {
                Error error = step_error(db, rc);
                sqlite3_reset(statement);
                return fail(std::move(error));
            }
            rows.push_back(read_row(statement));
        }
        sqlite3_reset(statement);
        return rows;
    }

    static void bind(sqlite3_stmt* statement, int index, const Value& value) {
        if (const auto* n = std::get_if<std::int64_t>(&value)) {
            sqlite3_bind_int64(statement, index, *n);
        } else if (const auto* d = std::get_if<double>(&value)) {
            sqlite3_bind_double(statement, index, *d);
        } else if (const auto* text = std::get_if<std::string>(&value)) {
            sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()),
                              SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(statement, index);
        }
    }

    static Row read_row(sqlite3_stmt* statement) {
        Row row;
        const int columns = sqlite3_column_count(statement);
        for (int c = 0; c < columns; ++c) {
            switch (sqlite3_column_type(statement, c)) {
                case SQLITE_INTEGER:
                    row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(statement, c)));
                    break;
                case SQLITE_FLOAT:
                    row.emplace_back(sqlite3_column_double(statement, c));
                    break;
                case SQLITE_NULL:
                    row.emplace_back(nullptr);
                    break;
                default: {
                    // The text is fetched first so that the byte count below is that of its
                    // converted form; passing the count keeps zeros inside the text.
                    const auto* text = sqlite3_column_text(statement, c);
                    row.emplace_back(std::string(reinterpret_cast<const char*>(text),
                                                 sqlite3_column_bytes(statement, c)));
                }
            }
        }
        return row;
    }

    // Guards `db_` and `statements_`; a transaction holds it for its whole life.
    std::mutex mutex_;
    Connection db_;
    std::vector<Prepared> statements_;
    std::vector<std::unique_ptr<Reader>> readers_;
    std::atomic<std::size_t> next_reader_ = 0;
};

// The connection is the transaction's from BEGIN to its end: other threads wait for the lock,
// other processes on the file for SQLite's write lock (within the busy timeout).
class SqliteTransaction final : public Transaction {
  public:
    SqliteTransaction(SqliteBackend& backend, std::unique_lock<std::mutex> lock)
        : backend_(backend), lock_(std::move(lock)) {}

    // `lock_` is released only after this body, so the rollback is done before another thread can
    // use the connection. A failed COMMIT ends up here too.
    ~SqliteTransaction() override {
        // Some failures end the transaction themselves; a ROLLBACK then has nothing to undo.
        if (!committed_) backend_.control("ROLLBACK");
    }

    // Uses the writing connection even for reads, which lets them see the transaction's own
    // changes. For a write, the back end's run() would wait for the lock this already holds.
    Answer<Rows> run(std::size_t index, const std::vector<Value>& params) override {
        auto rows = backend_.execute(index, params);
        if (!rows) failed_ = true;
        return rows;
    }

    Done commit() override {
        // One failed statement rules out the commit, even if later ones succeeded, so that a
        // partial change is not stored.
        if (failed_) return fail(Error{"a transaction whose statement failed cannot commit"});
        auto done = backend_.control("COMMIT");
        if (done) committed_ = true;
        return done;
    }

  private:
    SqliteBackend& backend_;
    std::unique_lock<std::mutex> lock_;
    bool failed_ = false;
    bool committed_ = false;
};

Answer<std::unique_ptr<Transaction>> SqliteBackend::begin() {
    // Not recursive: a thread with a transaction open must end it before it calls begin() again or
    // sends a write to run(), or it waits for itself.
    std::unique_lock lock(mutex_);
    // IMMEDIATE takes the write lock now: a transaction that read under a shared lock and then
    // wanted to write could be refused, or deadlock with another process doing the same.
    if (auto begun = control("BEGIN IMMEDIATE"); !begun) return fail(begun.error());
    return std::unique_ptr<Transaction>(
        std::make_unique<SqliteTransaction>(*this, std::move(lock)));
}

// Turns $1 into ?1, SQLite's form for a parameter bound by number, so the number and not the order
// of appearance decides the value. Each dollar sign is replaced, so one inside a quoted literal
// would change too.
std::string numbered(std::string_view sql) {
    std::string out(sql);
    std::replace(out.begin(), out.end(), '$', '?');
    return out;
}

// The readers of a database file; one in memory is the connection's own, and has none.
Result<std::vector<std::unique_ptr<Reader>>> open_readers(
    const std::string& path, const std::vector<Prepared>& written,
    std::span<const std::string_view> statements, std::size_t count) {
    using Opened = Result<std::vector<std::unique_ptr<Reader>>>;
    std::vector<std::unique_ptr<Reader>> readers;
    // With no readers, run() sends reads to the writing connection as well, and run_at_once()
    // declines.
    if (path == ":memory:" || path.starts_with("file:")) return readers;
    for (std::size_t r = 0; r < count; ++r) {
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        auto reader = std::make_unique<Reader>();
        reader->db.reset(raw);
        if (rc != SQLITE_OK) {
            return Opened::failure("cannot open the SQLite database " + path + ": " +
                                   (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
        }
        sqlite3_busy_timeout(raw, kBusyTimeoutMs);
        if (auto s = exec(raw, "PRAGMA query_only = ON"); !s) return Opened::failure(s.error());
        for (std::size_t i = 0; i < statements.size(); ++i) {
            // The writing connection's copy tells whether a statement writes. A null keeps the
            // numbering: if only statement 1 of 0 to 2 writes, the list is statement, null,
            // statement.
            if (!sqlite3_stmt_readonly(written[i].get())) {
                reader->statements.emplace_back();
                continue;
            }
            auto statement = prepare(raw, numbered(statements[i]));
            if (!statement) return Opened::failure(statement.error());
            reader->statements.push_back(std::move(statement.value()));
        }
        readers.push_back(std::move(reader));
    }
    return readers;
}

}  // namespace

Result<std::unique_ptr<Backend>> open_sqlite(const std::string& path,
                                             std::span<const std::string_view> statements,
                                             std::size_t readers) {
    using Opened = Result<std::unique_ptr<Backend>>;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(
        path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
        nullptr);
    Connection db(raw);
    if (rc != SQLITE_OK) {
        return Opened::failure("cannot open the SQLite database " + path + ": " +
                               (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    }
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    // foreign_keys holds for one connection and cannot change inside a transaction, so it is set
    // here, before migrate(); the schema's ON DELETE CASCADE depends on it. NORMAL under WAL can
    // lose the last commits in a power cut but does not corrupt the file.
    for (std::string_view pragma :
         {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON", "PRAGMA synchronous = NORMAL"}) {
        if (auto s = exec(db.get(), pragma); !s) return Opened::failure(s.error());
    }
    // Comes before the statements are prepared, since SQLite can only prepare those whose tables
    // exist.
    if (auto s = migrate(db.get()); !s) return Opened::failure(s.error());

    std::vector<Prepared> prepared;
    for (std::string_view sql : statements) {
        auto statement = prepare(db.get(), numbered(sql));
        if (!statement) return Opened::failure(statement.error());
        prepared.push_back(std::move(statement.value()));
    }
    auto opened = open_readers(path, prepared, statements, readers);
    if (!opened) return Opened::failure(opened.error());
    return std::unique_ptr<Backend>(std::make_unique<SqliteBackend>(
        std::move(db), std::move(prepared), std::move(opened.value())));
}

}  // namespace tarnvale::service::db
