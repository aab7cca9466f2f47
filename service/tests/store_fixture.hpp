// A fresh store for each test, on either back end: SQLite in a temporary file, PostgreSQL in the
// throw-away server that with_postgres.sh starts.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "db/database.hpp"

namespace tarnvale::service::db {

namespace fs = std::filesystem;

// Runs SQL outside the service's own code, to set up what a test needs.
inline void raw_sql(const std::string& url, const std::string& sql) {
    // The seven characters of the "sqlite:" prefix are cut off to get the path:
    // "sqlite:/tmp/x/accounts.db" opens "/tmp/x/accounts.db".
    if (url.starts_with("sqlite:")) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(url.substr(7).c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
        // The text is copied before sqlite3_free() releases it, and the result is asserted only
        // once the connection is closed, so a failed statement leaves no handle open.
        const std::string message = error ? error : "";
        sqlite3_free(error);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << message;
    } else {
        PGconn* conn = PQconnectdb(url.c_str());
        ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
        PGresult* result = PQexec(conn, sql.c_str());
        const auto status = PQresultStatus(result);
        // PQerrorMessage() points into the connection, so its text must be copied before
        // PQfinish() frees it.
        const std::string message = PQerrorMessage(conn);
        PQclear(result);
        PQfinish(conn);
        ASSERT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << message;
    }
}

class StoreTest : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        if (GetParam() == "sqlite") {
            // mkdtemp() replaces the six X's in place, so it needs a writable string, which
            // afterwards holds the directory's real name.
            std::string pattern = (fs::temp_directory_path() / "tarnvale-db-test-XXXXXX").string();
            ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
            dir_ = pattern;
            url_ = "sqlite:" + (dir_ / "accounts.db").string();
        } else {
            const char* url = std::getenv("TARNVALE_TEST_POSTGRES_URL");
            // Skipping returns from SetUp() with db_ still null and dir_ empty; TearDown() runs
            // all the same and copes with both.
            if (!url || !*url) GTEST_SKIP() << "run through with_postgres.sh";
            url_ = url;
            raw_sql(url_,
                    "SET client_min_messages = warning; DROP SCHEMA public CASCADE; CREATE SCHEMA "
                    "public;");
        }
        db_ = open();
        ASSERT_NE(db_, nullptr);
    }
    void TearDown() override {
        // The store is closed before its directory is removed. For PostgreSQL dir_ stays empty and
        // there is nothing to delete.
        db_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Each call opens a further store on the same url_, which lets a test act as several service
    // instances sharing one set of data.
    std::unique_ptr<Database> open() {
        auto opened = open_database(url_, 4);
        EXPECT_TRUE(opened) << opened.error();
        if (!opened) return nullptr;
        return std::move(opened.value());
    }

    User user(const std::string& email) {
        auto created = db_->create_user(email, std::nullopt, "hash-of-" + email, 1000,
                                        {"session-of-" + email, 9000});
        EXPECT_TRUE(created && created.value());
        return created.value().value_or(User{});
    }

    std::string url_;
    fs::path dir_;
    std::unique_ptr<Database> db_;
};

}  // namespace tarnvale::service::db
