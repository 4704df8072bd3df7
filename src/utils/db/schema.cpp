/*
 * Turns table descriptions into DDL and applies it to new and older files alike. MigrateSchema
 * opens one transaction per table; inside it MigrateTable asks SQLite what exists, creates the
 * table or adds its missing columns, and then creates the indexes. Only absent things are created,
 * so a second run with the same descriptions changes nothing.
 */
#include "utils/db/schema.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "utils/db/time_text.h"

namespace vantrel::db {

namespace {

// Doubles quotes inside the name, so a"b becomes "a""b" and stays one identifier.
std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The value given to existing rows when a NOT NULL column without a default
// is added, following SQLite's type-affinity rules for the declared type.
std::string zeroLiteral(const std::string& type) {
    // By substring, "datetime" yields the zero date-time, "varchar(50)" contains "char" and yields
    // '', and "integer" falls through to 0.
    const std::string t = lower(type);
    if (t.find("date") != std::string::npos || t.find("time") != std::string::npos) {
        return fmt::format("'{}'", kZeroDbTime);
    }
    if (t.find("char") != std::string::npos || t.find("clob") != std::string::npos ||
        t.find("text") != std::string::npos) {
        return "''";
    }
    return "0";
}

// The default is pasted in as it stands, so a text default needs its own SQL quotes. A NOT NULL
// priority column with default 100 gives "priority" integer NOT NULL DEFAULT 100.
std::string columnSql(const Column& c, bool inline_primary_key) {
    std::string out = quoted(c.name) + " " + c.type;
    if (inline_primary_key) out += c.auto_increment ? " PRIMARY KEY AUTOINCREMENT" : " PRIMARY KEY";
    if (c.not_null) out += " NOT NULL";
    if (!c.default_value.empty()) out += " DEFAULT " + c.default_value;
    if (c.unique) out += " UNIQUE";
    return out;
}

std::string joinQuoted(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ",";
        out += quoted(n);
    }
    return out;
}

}  // namespace

std::string CreateTableSql(const Table& table) {
    std::vector<std::string> key;
    for (const auto& c : table.columns) {
        if (c.primary_key) key.push_back(c.name);
    }
    // A single auto-increment key must be declared on its column; any other
    // key goes into a table constraint.
    const bool inline_key =
        key.size() == 1 && std::any_of(table.columns.begin(), table.columns.end(),
                                       [](const Column& c) { return c.primary_key && c.auto_increment; });
    std::string body;
    for (const auto& c : table.columns) {
        if (!body.empty()) body += ",";
        body += columnSql(c, inline_key && c.primary_key);
    }
    // With sg_id and vm_prefix both marked as key, the body ends in ,PRIMARY KEY
    // ("sg_id","vm_prefix").
    if (!key.empty() && !inline_key) body += ",PRIMARY KEY (" + joinQuoted(key) + ")";
    return fmt::format("CREATE TABLE IF NOT EXISTS {} ({})", quoted(table.name), body);
}

// IF NOT EXISTS looks at the name alone: an index whose columns change here keeps its old form in
// existing files unless it also gets a new name.
std::string CreateIndexSql(const Table& table, const Index& index) {
    return fmt::format("CREATE {}INDEX IF NOT EXISTS {} ON {} ({})", index.unique ? "UNIQUE " : "", quoted(index.name),
                       quoted(table.name), joinQuoted(index.columns));
}

Status MigrateTable(Session& s, const Table& table) {
    auto found = s.Query("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", {table.name});
    if (!found) return Fail(found.error());

    if (found->empty()) {
        if (auto r = s.Exec(CreateTableSql(table)); !r) return Fail(r.error());
    } else {
        auto info = s.Query("SELECT name FROM pragma_table_info(?)", {table.name});
        if (!info) return Fail(info.error());
        std::set<std::string> present;
        for (const auto& row : *info) {
            auto name = row.Text("name");
            if (!name) return Fail(name.error());
            present.insert(lower(*name));  // SQLite column names ignore case
        }
        for (const auto& col : table.columns) {
            if (present.count(lower(col.name))) continue;
            if (col.primary_key) {
                return Failf("缺少主键列 {}, 无法补建", col.name);
            }
            // ADD COLUMN refuses UNIQUE, and also NOT NULL without a non-null default, so a copy
            // is adjusted and the declaration stays intact. The fill value remains the column's
            // default, so later inserts that omit the column get it too.
            Column added = col;
            added.unique = false;
            if (added.not_null && added.default_value.empty()) {
                added.default_value = zeroLiteral(added.type);
            }
            const std::string sql =
                fmt::format("ALTER TABLE {} ADD COLUMN {}", quoted(table.name), columnSql(added, false));
            if (auto r = s.Exec(sql); !r) return Fail(r.error());
            if (col.unique) {
                const Index idx{fmt::format("idx_{}_{}", table.name, col.name), {col.name}, true};
                if (auto r = s.Exec(CreateIndexSql(table, idx)); !r) return Fail(r.error());
            }
        }
    }

    // Indexes come last because they may name columns added just above.
    for (const auto& idx : table.indexes) {
        if (auto r = s.Exec(CreateIndexSql(table, idx)); !r) return Fail(r.error());
    }
    return {};
}

Status MigrateSchema(Database& db, const std::vector<Table>& tables) {
    for (const auto& table : tables) {
        // DDL in SQLite is transactional, so a failure midway also undoes the columns already
        // added to this table.
        auto r = db.Transaction([&](Session& s) { return MigrateTable(s, table); });
        if (!r) return Fail(r.error().wrap(table.name + ": "));
    }
    return {};
}

}  // namespace vantrel::db
