#pragma once
// The handle on the local SQLite file.
//
// One Database is shared by every thread of the process. Each call holds a
// mutex inside the handle for its whole run, so statements from different
// threads never interleave on the connection; other processes on the same
// file are waited for up to the busy timeout. The file is opened in WAL mode.
//
// Every operation reports failure as an error value, never by throwing. The
// text of a database failure is SQLite's own message ("UNIQUE constraint
// failed: ..."); constraint violations carry ErrorKind::Conflict, a busy or
// locked file ErrorKind::Unavailable, misuse of this layer (wrong parameter
// count, several statements in one call, out-of-range value)
// ErrorKind::Invalid.
//
// A statement string holds one statement; anything after it is refused, not
// ignored. Use ExecScript for several statements without parameters.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "utils/db/value.h"

namespace SQLite {
class Database;
}

namespace vantrel::db {

inline constexpr int kBusyTimeoutMs = 5000;

// Runs statements on a connection whose lock the caller already holds. A
// Session is handed to the function given to Database::Transaction and is
// valid only during that call.
class Session {
public:
    // Runs one statement (result rows are read and discarded); returns the
    // number of rows it inserted, updated or deleted (0 for DDL).
    Result<int64_t> Exec(std::string_view sql, const Params& params = {});
    // Runs one INSERT; returns the row id of the inserted row, or 0 when the
    // statement inserted nothing (e.g. "ON CONFLICT DO NOTHING").
    Result<int64_t> Insert(std::string_view sql, const Params& params = {});
    // Runs one statement and returns all its rows.
    Result<std::vector<Row>> Query(std::string_view sql, const Params& params = {});
    // Runs a series of statements separated by ";", without parameters.
    Status ExecScript(std::string_view sql);

private:
    friend class Database;
    explicit Session(SQLite::Database& conn) : conn_(&conn) {}

    SQLite::Database* conn_;
};

class Database {
public:
    // Opens (creating when missing) the file at `path`, sets the busy timeout
    // and WAL mode. A file that is not an SQLite database fails here.
    static Result<Database> Open(const std::string& path);

    // Move-only. Moving is meant for setting the handle up before it is
    // shared; a moved-from handle fails every call.
    Database(Database&&) noexcept;
    Database& operator=(Database&&) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    const std::string& Path() const;

    // Each of these takes the handle's lock for one statement; see Session.
    Result<int64_t> Exec(std::string_view sql, const Params& params = {});
    Result<int64_t> Insert(std::string_view sql, const Params& params = {});
    Result<std::vector<Row>> Query(std::string_view sql, const Params& params = {});
    Status ExecScript(std::string_view sql);

    // Runs `fn` inside one write transaction (BEGIN IMMEDIATE) while holding
    // the handle's lock throughout: it commits when `fn` succeeds and rolls
    // back when `fn` fails or throws, returning `fn`'s error. Inside `fn`, use
    // only the Session; a call back into this Database from the same thread
    // fails instead of deadlocking.
    Status Transaction(const std::function<Status(Session&)>& fn);

private:
    struct State;
    explicit Database(std::unique_ptr<State> state);
    Status checkUsable() const;

    std::unique_ptr<State> state_;
};

}  // namespace vantrel::db
