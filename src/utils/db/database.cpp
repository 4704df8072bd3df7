#include "utils/db/database.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "core/log.h"

namespace vantrel::db {

namespace {

Error fromException(const SQLite::Exception& e) {
    ErrorKind kind = ErrorKind::Generic;
    switch (e.getErrorCode()) {
        case SQLITE_CONSTRAINT:
            kind = ErrorKind::Conflict;
            break;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            kind = ErrorKind::Unavailable;
            break;
        default:
            break;
    }
    return Error(e.what(), kind);
}

// Runs `f`, turning anything it throws into an error value.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const SQLite::Exception& e) {
        return Fail(fromException(e));
    } catch (const std::exception& e) {
        return Fail(Error(e.what()));
    } catch (...) {
        return Fail(Error("未知的数据库异常"));
    }
}

// SQLite compiles only the first statement of a string and hands back the
// rest; a second statement would silently never run. The full check costs a
// second compile, so it only runs when a ";" is followed by more text.
bool hasSecondStatement(sqlite3* h, const std::string& sql) {
    const size_t semi = sql.find(';');
    if (semi == std::string::npos) return false;
    if (sql.find_first_not_of(" \t\r\n;", semi) == std::string::npos) return false;
    sqlite3_stmt* first = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(h, sql.c_str(), -1, &first, &tail);
    sqlite3_finalize(first);
    if (rc != SQLITE_OK || tail == nullptr) return false;  // the real compile reports it
    sqlite3_stmt* second = nullptr;
    const int rc2 = sqlite3_prepare_v2(h, tail, -1, &second, nullptr);
    const bool found = rc2 != SQLITE_OK || second != nullptr;  // comments alone yield no statement
    sqlite3_finalize(second);
    return found;
}

Result<SQLite::Statement> prepare(SQLite::Database& conn, std::string_view sql, const Params& params) {
    std::string text(sql);
    if (hasSecondStatement(conn.getHandle(), text)) {
        return Fail("一次只能执行一条 SQL 语句", ErrorKind::Invalid);
    }
    SQLite::Statement stmt(conn, text);
    const int wanted = stmt.getBindParameterCount();
    if (wanted != static_cast<int>(params.size())) {
        return Fail(fmt::format("SQL 参数个数不符: 需要 {} 个, 给出 {} 个", wanted, params.size()), ErrorKind::Invalid);
    }
    for (size_t i = 0; i < params.size(); ++i) {
        const int index = static_cast<int>(i) + 1;
        const auto& v = params[i].storage();
        if (std::holds_alternative<std::monostate>(v)) {
            stmt.bind(index);
        } else if (const auto* n = std::get_if<int64_t>(&v)) {
            stmt.bind(index, *n);
        } else if (const auto* u = std::get_if<uint64_t>(&v)) {
            if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                return Fail(fmt::format("第 {} 个参数 {} 超出 SQLite 整数范围", index, *u), ErrorKind::Invalid);
            }
            stmt.bind(index, static_cast<int64_t>(*u));
        } else if (const auto* d = std::get_if<double>(&v)) {
            stmt.bind(index, *d);
        } else {
            stmt.bind(index, std::get<std::string>(v));
        }
    }
    return stmt;
}

// Runs a prepared statement to its end; returns the rows it changed.
int64_t runToEnd(SQLite::Database& conn, SQLite::Statement& stmt) {
    // Counting through the connection's running total, rather than "changes
    // of the last statement", keeps DDL and SELECT at 0 instead of repeating
    // the count of an earlier INSERT.
    const int64_t before = sqlite3_total_changes64(conn.getHandle());
    while (stmt.executeStep()) {}
    return sqlite3_total_changes64(conn.getHandle()) - before;
}

}  // namespace

Result<int64_t> Session::Exec(std::string_view sql, const Params& params) {
    return guarded([&]() -> Result<int64_t> {
        auto stmt = prepare(*conn_, sql, params);
        if (!stmt) return Fail(stmt.error());
        return runToEnd(*conn_, *stmt);
    });
}

Result<int64_t> Session::Insert(std::string_view sql, const Params& params) {
    return guarded([&]() -> Result<int64_t> {
        auto stmt = prepare(*conn_, sql, params);
        if (!stmt) return Fail(stmt.error());
        if (runToEnd(*conn_, *stmt) == 0) return int64_t{0};
        return static_cast<int64_t>(sqlite3_last_insert_rowid(conn_->getHandle()));
    });
}

Result<std::vector<Row>> Session::Query(std::string_view sql, const Params& params) {
    return guarded([&]() -> Result<std::vector<Row>> {
        auto stmt = prepare(*conn_, sql, params);
        if (!stmt) return Fail(stmt.error());
        const int count = stmt->getColumnCount();
        auto names = std::make_shared<std::vector<std::string>>();
        names->reserve(count);
        for (int i = 0; i < count; ++i) names->emplace_back(stmt->getColumnName(i));
        std::shared_ptr<const std::vector<std::string>> shared_names = std::move(names);

        std::vector<Row> rows;
        while (stmt->executeStep()) {
            std::vector<Row::Cell> cells;
            cells.reserve(count);
            for (int i = 0; i < count; ++i) {
                const SQLite::Column col = stmt->getColumn(i);
                switch (col.getType()) {
                    case SQLITE_INTEGER:
                        cells.emplace_back(col.getInt64());
                        break;
                    case SQLITE_FLOAT:
                        cells.emplace_back(col.getDouble());
                        break;
                    case SQLITE_NULL:
                        cells.emplace_back(std::monostate{});
                        break;
                    default:
                        cells.emplace_back(col.getString());
                        break;  // text and blob
                }
            }
            rows.emplace_back(shared_names, std::move(cells));
        }
        return rows;
    });
}

Status Session::ExecScript(std::string_view sql) {
    return guarded([&]() -> Status {
        conn_->exec(std::string(sql));
        return {};
    });
}

struct Database::State {
    explicit State(const std::string& p)
        : path(p), conn(p, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs) {}

    std::string path;
    SQLite::Database conn;
    std::mutex mu;
    // The thread holding `mu`, so that a call back into the handle from
    // inside a transaction fails rather than deadlocks.
    std::atomic<std::thread::id> owner{};
};

namespace {

// Holds the handle's mutex and marks the holding thread.
class Held {
public:
    Held(std::mutex& mu, std::atomic<std::thread::id>& owner) : lock_(mu), owner_(owner) {
        owner_.store(std::this_thread::get_id());
    }
    ~Held() { owner_.store(std::thread::id{}); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
    std::atomic<std::thread::id>& owner_;
};

}  // namespace

Database::Database(std::unique_ptr<State> state) : state_(std::move(state)) {}
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

Result<Database> Database::Open(const std::string& path) {
    return guarded([&]() -> Result<Database> {
        auto state = std::make_unique<State>(path);
        // Reading the journal mode touches the file header, so a file that is
        // not a database fails here and not at the first query.
        SQLite::Statement pragma(state->conn, "PRAGMA journal_mode=WAL");
        std::string mode;
        if (pragma.executeStep()) mode = pragma.getColumn(0).getString();
        if (mode != "wal" && mode != "memory") {
            log::Printf("⚠️ SQLite 未能启用 WAL 模式 (当前为 {}): {}", mode, path);
        }
        return Database(std::move(state));
    });
}

Status Database::checkUsable() const {
    if (!state_) return Fail("数据库句柄已关闭", ErrorKind::Invalid);
    // Only the thread holding the mutex can see its own id here.
    if (state_->owner.load() == std::this_thread::get_id()) {
        return Fail("事务进行中, 不能再经数据库句柄执行语句", ErrorKind::Invalid);
    }
    return {};
}

const std::string& Database::Path() const {
    static const std::string empty;
    return state_ ? state_->path : empty;
}

Result<int64_t> Database::Exec(std::string_view sql, const Params& params) {
    if (auto usable = checkUsable(); !usable) return Fail(usable.error());
    Held held(state_->mu, state_->owner);
    return Session(state_->conn).Exec(sql, params);
}

Result<int64_t> Database::Insert(std::string_view sql, const Params& params) {
    if (auto usable = checkUsable(); !usable) return Fail(usable.error());
    Held held(state_->mu, state_->owner);
    return Session(state_->conn).Insert(sql, params);
}

Result<std::vector<Row>> Database::Query(std::string_view sql, const Params& params) {
    if (auto usable = checkUsable(); !usable) return Fail(usable.error());
    Held held(state_->mu, state_->owner);
    return Session(state_->conn).Query(sql, params);
}

Status Database::ExecScript(std::string_view sql) {
    if (auto usable = checkUsable(); !usable) return Fail(usable.error());
    Held held(state_->mu, state_->owner);
    return Session(state_->conn).ExecScript(sql);
}

Status Database::Transaction(const std::function<Status(Session&)>& fn) {
    if (auto usable = checkUsable(); !usable) return Fail(usable.error());
    Held held(state_->mu, state_->owner);
    Session session(state_->conn);
    if (auto begun = session.ExecScript("BEGIN IMMEDIATE"); !begun) return begun;

    Status result = guarded([&]() -> Status { return fn(session); });
    if (result) {
        result = session.ExecScript("COMMIT");
        if (result) return result;
    }
    // Some failures (e.g. a full disk) already end the transaction inside
    // SQLite; only roll back what is still open.
    if (!sqlite3_get_autocommit(state_->conn.getHandle())) {
        if (auto rolled = session.ExecScript("ROLLBACK"); !rolled) {
            log::Printf("⚠️ SQLite 事务回滚失败: {}", rolled.error().text());
        }
    }
    return result;
}

}  // namespace vantrel::db
