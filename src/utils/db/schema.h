#pragma once
// Declarative table definitions and the additive migration derived from them.
//
// A table is described once; from that description a new file gets its
// tables through CREATE TABLE, and an older file is brought up to date
// without losing anything:
//   - a missing table is created with its indexes;
//   - a missing column is added with ALTER TABLE ... ADD COLUMN. A NOT NULL
//     column without a default of its own is filled with the zero value of
//     its type (0, '' or the zero date-time); a UNIQUE column, which SQLite
//     cannot add in place, gets a unique index "idx_<table>_<column>"
//     instead (this fails when the table holds more than one row, since all
//     rows get the same fill value);
//   - missing indexes are created (by name);
//   - nothing is dropped or altered, and rows stay.
// A missing primary-key column cannot be added and fails the migration.

#include <string>
#include <vector>

#include "core/error.h"
#include "utils/db/database.h"

namespace vantrel::db {

struct Column {
    std::string name;
    std::string type;             // as written into the DDL: "integer", "text", "varchar(50)", ...
    bool primary_key = false;     // several columns marked form a composite key
    bool auto_increment = false;  // only on a single integer primary key
    bool not_null = false;
    bool unique = false;
    std::string default_value{};  // an SQL literal ("100", "'KBPS,BURST'"); empty for none
};

struct Index {
    std::string name;
    std::vector<std::string> columns;  // in key order
    bool unique = false;
};

struct Table {
    std::string name;
    std::vector<Column> columns;
    std::vector<Index> indexes{};
};

// "CREATE TABLE IF NOT EXISTS ..." for a new file.
std::string CreateTableSql(const Table& table);
// "CREATE [UNIQUE] INDEX IF NOT EXISTS ..." for one index of `table`.
std::string CreateIndexSql(const Table& table, const Index& index);

// Brings one table up to date as described above. Runs its statements on the
// session; the caller decides the transaction.
Status MigrateTable(Session& session, const Table& table);

// Migrates the tables in the given order, each in a transaction of its own,
// and stops at the first failure (earlier tables stay migrated, the failing
// one is left as it was). The error text is "<table>: <cause>".
Status MigrateSchema(Database& db, const std::vector<Table>& tables);

}  // namespace vantrel::db
