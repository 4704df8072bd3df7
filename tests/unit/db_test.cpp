// The local database: start-up, schema and migration of older files, the
// constraints the records rely on, the query layer and its behaviour under
// concurrent use, and the stored date-time text.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "utils/db/database.h"
#include "utils/db/init.h"
#include "utils/db/time_text.h"

namespace vantrel::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class TempDir {
public:
    TempDir() {
        // mkdtemp demands a template ending in XXXXXX and overwrites those characters in place,
        // hence the writable string.
        std::string tmpl = (fs::temp_directory_path() / "vantrel-db-XXXXXX").string();
        // A constructor has no result to return and the tests cannot work without the directory,
        // so the process stops here.
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing from a
        // destructor.
        fs::remove_all(path_, ec);
    }
    // A copy would name the same directory, and the first of the two to be destroyed would delete
    // it under the other.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Only joins the path; nothing is created, so tests can also name files and directories that
    // must not exist yet.
    std::string file(const std::string& rel) const { return (path_ / rel).string(); }
    std::string write(const std::string& rel, const std::string& text) const {
        // The temporary stream closes at the end of this statement, so the text is written out
        // before the path is returned. The parent directory has to exist.
        std::ofstream(file(rel), std::ios::binary) << text;
        return file(rel);
    }

private:
    fs::path path_;
};

// Sends the standard log to a file for the life of the object.
class LogCapture {
public:
    // dir_ is declared before path_ and so is built first, which this initializer relies on.
    LogCapture() : path_(dir_.file("log")) {
        fd_ = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        log::SetOutputFdForTesting(fd_);
    }
    ~LogCapture() {
        // The log is detached before the descriptor is closed; otherwise a later log line could go
        // to a closed descriptor, or to another file that has been given the same number.
        log::SetOutputFdForTesting(-1);
        ::close(fd_);
    }
    std::string Text() const {
        // Reads through a stream of its own, so the position at which the log goes on writing does
        // not move.
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    TempDir dir_;
    std::string path_;
    int fd_ = -1;
};

// Sets the process's time zone for the life of the object.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        // The value is copied at once, because the pointer from getenv may not survive the setenv
        // that follows.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTz() {
        // An unset TZ and an empty one mean different things to the C library, so a variable that
        // was absent is removed again and not set to an empty string. tzset then makes the library
        // take up the change.
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty when TZ was not set at all.
    std::optional<std::string> old_;
};

// Unwraps a result inside an expression. On failure it records a non-fatal test failure and
// returns a default value, so the test runs on; T must be default-constructible, and callers that
// index into rows check the size first.
template <typename T>
T Must(Result<T> r) {
    if (!r) {
        ADD_FAILURE() << r.error().text();
        return T{};
    }
    // The result was taken by value, so its content can be moved out; large row sets are not
    // copied.
    return std::move(*r);
}

// The overload for calls that yield no value: a failure is recorded and the test goes on.
void Must(Status s) {
    if (!s) ADD_FAILURE() << s.error().text();
}

// Returns null after recording the failure, so each caller asserts on the pointer before using it.
std::shared_ptr<Database> MustInit(const std::string& path) {
    auto db = InitDB(path);
    if (!db) {
        ADD_FAILURE() << db.error().text();
        return nullptr;
    }
    return *db;
}

int64_t Count(Database& db, const std::string& table) {
    // A table name cannot be a bound parameter, so it is joined into the text; callers pass fixed
    // names.
    auto rows = Must(db.Query("SELECT COUNT(*) AS n FROM " + table));
    // -1 cannot be a real count, so a query that failed is not taken for an empty table.
    return rows.empty() ? -1 : Must(rows[0].Int64("n"));
}

std::vector<std::string> UserTables(Database& db) {
    std::vector<std::string> names;
    // The name filter leaves out SQLite's own tables, such as sqlite_sequence, which AUTOINCREMENT
    // brings with it. Ordering by rowid lists tables in the order they were created, which callers
    // compare against.
    for (const auto& row : Must(db.Query("SELECT name FROM sqlite_master WHERE type = 'table' "
                                         "AND name NOT LIKE 'sqlite_%' ORDER BY rowid"))) {
        names.push_back(Must(row.Text("name")));
    }
    return names;
}

struct ColumnInfo {
    std::string name;
    std::string type;
    bool not_null = false;
    std::string default_value;  // as PRAGMA table_info prints it; empty for none
    int pk = 0;                 // position in the primary key, 0 when not part of it
    // Compares each member, so two lists are equal only if names, types, defaults and key
    // positions agree in the same order.
    bool operator==(const ColumnInfo&) const = default;
};

// gtest uses this to print readable columns when a comparison fails, in place of raw bytes.
std::ostream& operator<<(std::ostream& os, const ColumnInfo& c) {
    return os << "{" << c.name << " " << c.type << " notnull=" << c.not_null << " default=" << c.default_value
              << " pk=" << c.pk << "}";
}

std::vector<ColumnInfo> Columns(Database& db, const std::string& table) {
    std::vector<ColumnInfo> out;
    for (const auto& row : Must(db.Query(
             "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid", {table}))) {
        // SQLite reports the standard type names in upper case ("INTEGER").
        std::string type = Must(row.Text("type"));
        // The lambda takes unsigned char because tolower is undefined for negative char values.
        std::transform(type.begin(), type.end(), type.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // A column without a default has NULL in dflt_value, and Text turns NULL into an empty
        // string, matching the empty default_value in the expected lists.
        out.push_back({Must(row.Text("name")), type, Must(row.Int<int>("notnull")) != 0, Must(row.Text("dflt_value")),
                       Must(row.Int<int>("pk"))});
    }
    return out;
}

// Lists the columns in key order, which matters because an index on (a, b) serves other lookups
// than one on (b, a).
std::vector<std::string> IndexColumns(Database& db, const std::string& index) {
    std::vector<std::string> out;
    for (const auto& row : Must(db.Query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {index}))) {
        out.push_back(Must(row.Text("name")));
    }
    return out;
}

// Whether `table` has an index by this name, and whether it is unique.
std::optional<bool> IndexUnique(Database& db, const std::string& table, const std::string& index) {
    auto rows = Must(db.Query("SELECT \"unique\" FROM pragma_index_list(?) WHERE name = ?", {table, index}));
    // No row means there is no such index, which has to stay distinct from an index that is not
    // unique.
    if (rows.empty()) return std::nullopt;
    return Must(rows[0].Int<int>("unique")) != 0;
}

// Searches by columns and not by name, because the index SQLite makes for an inline UNIQUE
// constraint has a generated name. The columns must match completely and in order.
bool HasUniqueIndexOn(Database& db, const std::string& table, const std::vector<std::string>& columns) {
    for (const auto& row : Must(db.Query("SELECT name FROM pragma_index_list(?) WHERE \"unique\" = 1", {table}))) {
        if (IndexColumns(db, Must(row.Text("name"))) == columns) return true;
    }
    return false;
}

// Every row of a table in id order, as stored.
std::vector<std::vector<Row::Cell>> Dump(Database& db, const std::string& table, const std::string& order) {
    std::vector<std::vector<Row::Cell>> out;
    // The sort order comes from the caller because not every table has an id column. Without one,
    // SQLite promises no order and two dumps could differ for the same rows.
    for (const auto& row : Must(db.Query("SELECT * FROM " + table + " ORDER BY " + order))) {
        out.push_back(row.Cells());
    }
    return out;
}

// The creation order on a new file. The first-start test compares it exactly; for a migrated file,
// where existing tables keep their older place, only the number is compared.
const std::vector<std::string> kTablesInOrder = {"flow_records", "meter_flow_records", "security_group_records",
                                                 "sg_interface_records", "sg_rule_records", "network_cutoffs",
                                                 "uplink_bridges"};

// Columns in declared order. Defaults are the SQL text, so the string 'KBPS,BURST' keeps its
// quotes and 100 has none. The last number is the place in the primary key: sg_id is 1 and
// vm_prefix 2 in their shared key. An id column shows no NOT NULL because SQLite does not report
// it for an integer primary key declared without it.
const std::map<std::string, std::vector<ColumnInfo>> kExpectedColumns = {
    {"flow_records",
     {
         {"id", "integer", false, "", 1},
         {"created_at", "datetime", false, "", 0},
         {"updated_at", "datetime", false, "", 0},
         {"dpid", "integer", false, "", 0},
         {"cookie", "integer", false, "", 0},
         {"table_id", "integer", false, "", 0},
         {"priority", "integer", false, "", 0},
         {"net_name", "text", false, "", 0},
         {"kvm_id", "integer", false, "", 0},
         {"match_json", "text", false, "", 0},
         {"instructions_json", "text", false, "", 0},
     }},
    {"meter_flow_records",
     {
         {"id", "integer", false, "", 1},
         {"dp_id", "integer", true, "", 0},
         {"meter_id", "integer", true, "", 0},
         {"rate", "integer", true, "", 0},
         {"burst_size", "integer", true, "", 0},
         {"flags", "text", false, "'KBPS,BURST'", 0},
         {"create_time", "datetime", false, "", 0},
         {"update_time", "datetime", false, "", 0},
     }},
    {"security_group_records",
     {
         {"id", "integer", false, "", 1},
         {"name", "varchar(50)", true, "", 0},
         {"description", "varchar(255)", false, "", 0},
         {"create_time", "datetime", false, "", 0},
         {"update_time", "datetime", false, "", 0},
     }},
    {"sg_interface_records",
     {
         {"sg_id", "integer", true, "", 1},
         {"vm_prefix", "varchar(50)", true, "", 2},
         {"create_time", "datetime", false, "", 0},
     }},
    {"sg_rule_records",
     {
         {"id", "integer", false, "", 1},
         {"sg_id", "integer", true, "", 0},
         {"direction", "varchar(10)", true, "", 0},
         {"protocol", "varchar(10)", true, "", 0},
         {"src_ip", "varchar(50)", true, "", 0},
         {"dst_ip", "varchar(50)", true, "", 0},
         {"src_port", "integer", true, "", 0},
         {"dst_port", "integer", true, "", 0},
         {"action", "integer", true, "", 0},
         {"priority", "integer", true, "100", 0},
         {"create_time", "datetime", false, "", 0},
         {"update_time", "datetime", false, "", 0},
     }},
    {"network_cutoffs",
     {
         {"kvm_id", "integer", true, "", 1},
         {"created_at", "datetime", false, "", 0},
     }},
    {"uplink_bridges",
     {
         {"bridge_name", "text", true, "", 1},
         {"dpid", "integer", true, "", 0},
         {"nic_name", "text", true, "", 0},
         {"nic_up", "integer", true, "", 0},
         {"nic_addresses", "text", true, "", 0},
         {"nic_routes", "text", true, "", 0},
         {"nic_file_existed", "integer", true, "", 0},
         {"nic_file_text", "text", true, "", 0},
         {"nic_file_mode", "integer", true, "", 0},
         {"bridge_address", "text", true, "", 0},
         {"created_at", "datetime", false, "", 0},
     }},
};

// An index expected under a fixed name and not unique; unique ones are looked up by their columns
// in ExpectIndexes.
struct ExpectedIndex {
    std::string table;
    std::string name;
    std::vector<std::string> columns;
};

const std::vector<ExpectedIndex> kExpectedIndexes = {
    {"flow_records", "idx_flow_records_dpid", {"dpid"}},
    {"flow_records", "idx_flow_records_cookie", {"cookie"}},
    {"sg_rule_records",
     "idx_sg_rules_lookup",
     {"sg_id", "direction", "protocol", "src_ip", "dst_ip", "src_port", "dst_port"}},
};

// Called for new and for migrated files alike, so both must end up with the same indexes.
void ExpectIndexes(Database& db) {
    for (const auto& idx : kExpectedIndexes) {
        SCOPED_TRACE(idx.name);
        // optional(false) means present and not unique. A missing index gives an empty optional
        // and fails here too.
        EXPECT_EQ(IndexUnique(db, idx.table, idx.name), std::optional<bool>(false));
        EXPECT_EQ(IndexColumns(db, idx.name), idx.columns);
    }
    // Looking by column accepts the constraint whether it came with the table or was added as an
    // index during migration.
    EXPECT_TRUE(HasUniqueIndexOn(db, "meter_flow_records", {"meter_id"}));
    EXPECT_TRUE(HasUniqueIndexOn(db, "uplink_bridges", {"dpid"}));
}

// One row in each table, with values at the edges of their types.
void InsertOneOfEach(Database& db) {
    // One timestamp serves all the rows. The cookie 35400000000 | 17 equals 35400000017, since the
    // low bits of the first number are zero.
    const SystemTime now = system_clock::now();
    Must(
        db.Insert("INSERT INTO flow_records (created_at, updated_at, dpid, cookie, table_id, priority, "
                  "net_name, kvm_id, match_json, instructions_json) VALUES (?,?,?,?,?,?,?,?,?,?)",
                  {now, now, uint64_t{2}, uint64_t{35400000000ULL | 17}, 0, 100, "kvm17-0.1", uint64_t{17},
                   R"({"in_port":3})", R"([{"type":"OUTPUT","port":"NORMAL"}])"}));
    // meter_id is 4294967295, the largest uint32_t, which would turn negative if it passed through
    // a signed 32-bit value. flags is left out and takes its default.
    Must(
        db.Insert("INSERT INTO meter_flow_records (dp_id, meter_id, rate, burst_size, create_time, "
                  "update_time) VALUES (?,?,?,?,?,?)",
                  {uint64_t{2}, std::numeric_limits<uint32_t>::max(), uint32_t{1000}, uint32_t{100}, now, now}));
    // The id is given here, because the interface and rule rows below refer to group 42.
    Must(
        db.Insert("INSERT INTO security_group_records (id, name, description, create_time, "
                  "update_time) VALUES (?,?,?,?,?)",
                  {uint32_t{42}, "web", "允许 80/443", now, now}));
    Must(db.Insert("INSERT INTO sg_interface_records (sg_id, vm_prefix, create_time) VALUES (?,?,?)",
                   {uint32_t{42}, "kvm17-", now}));
    // The ports are the two ends of uint16_t, 0 and 65535, and priority is left to its default.
    Must(
        db.Insert("INSERT INTO sg_rule_records (sg_id, direction, protocol, src_ip, dst_ip, src_port, "
                  "dst_port, action, create_time, update_time) VALUES (?,?,?,?,?,?,?,?,?,?)",
                  {uint32_t{42}, "ingress", uint8_t{6}, "0.0.0.0/0", "10.0.0.5/32", uint16_t{0}, uint16_t{65535},
                   uint8_t{1}, now, now}));
    Must(db.Insert("INSERT INTO network_cutoffs (kvm_id, created_at) VALUES (?,?)", {uint64_t{17}, now}));
    // 0644 is octal, so 420 is what the column holds. The file text includes line breaks, which
    // must come back unchanged.
    Must(db.Insert("INSERT INTO uplink_bridges (bridge_name, dpid, nic_name, nic_up, nic_addresses, nic_routes, "
                   "nic_file_existed, nic_file_text, nic_file_mode, bridge_address, created_at) "
                   "VALUES (?,?,?,?,?,?,?,?,?,?,?)",
                   {"Up3", uint64_t{65279}, "eth9", true, R"(["10.1.0.2/16"])", "[]", true,
                    "DEVICE=eth9\nBOOTPROTO=dhcp\n", uint32_t{0644}, "10.1.0.2/16", now}));
}

// --- start-up ---------------------------------------------------------------

TEST(InitDBTest, FirstStartCreatesDirectoriesFileAndSchema) {
    TempDir tmp;
    // None of the three directories exists yet, so the start has to create each level and not just
    // the last one.
    const std::string path = tmp.file("var/lib/vantrel/vantrel-network.db");
    // Installed before the start, because the line checked at the end of this test is logged
    // during it.
    LogCapture log;

    // A restrictive umask must not leak into the directory modes.
    const mode_t old_mask = ::umask(077);
    // Under a mask of 077 a plain mkdir with 0755 would give 0700. The old mask is restored right
    // after the call, before an assertion can leave the test.
    auto db = MustInit(path);
    ::umask(old_mask);
    ASSERT_TRUE(db);

    for (const char* dir : {"var", "var/lib", "var/lib/vantrel"}) {
        struct stat st {};
        ASSERT_EQ(::stat(tmp.file(dir).c_str(), &st), 0) << dir;
        // The 07777 mask also takes in the set-id and sticky bits, so these must be clear as well.
        EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
    }
    EXPECT_TRUE(fs::is_regular_file(path));

    // Compares order as well as names: the tables must be created in exactly this sequence.
    EXPECT_EQ(UserTables(*db), kTablesInOrder);
    for (const auto& [table, columns] : kExpectedColumns) {
        SCOPED_TRACE(table);
        EXPECT_EQ(Columns(*db, table), columns);
    }
    ExpectIndexes(*db);

    auto mode = Must(db->Query("PRAGMA journal_mode"));
    ASSERT_EQ(mode.size(), 1u);
    // WAL is recorded in the database file, and it lets readers go on while another connection
    // writes.
    EXPECT_EQ(Must(mode[0].Text("journal_mode")), "wal");

    EXPECT_NE(log.Text().find("✅ SQLite 数据库初始化成功: " + path), std::string::npos) << log.Text();
}

// Sorts each table by its primary key, so the same rows give the same dump before and after a
// restart.
const std::map<std::string, std::string> kOrderBy = {
    {"flow_records", "id"},           {"meter_flow_records", "id"},
    {"security_group_records", "id"}, {"sg_interface_records", "sg_id, vm_prefix"},
    {"sg_rule_records", "id"},        {"network_cutoffs", "kvm_id"},
    {"uplink_bridges", "bridge_name"},
};

TEST(InitDBTest, SecondStartKeepsEveryRow) {
    TempDir tmp;
    const std::string path = tmp.file("db/vantrel-network.db");
    // The rows of each table as stored before the restart, held outside the block so that they
    // outlive the first handle.
    std::map<std::string, std::vector<std::vector<Row::Cell>>> before;
    {
        // The inner block drops this handle at its end, so the second start below opens the file
        // anew.
        auto db = MustInit(path);
        ASSERT_TRUE(db);
        InsertOneOfEach(*db);
        for (const auto& [table, order] : kOrderBy) {
            before[table] = Dump(*db, table, order);
            // Without this check, two empty dumps would compare equal and the test would prove
            // nothing for that table.
            EXPECT_EQ(before[table].size(), 1u) << table;
        }
    }
    auto db = MustInit(path);
    ASSERT_TRUE(db);
    for (const auto& [table, order] : kOrderBy) {
        // Compares the stored cells, so a value rewritten in another form would show even if it
        // read back the same.
        EXPECT_EQ(Dump(*db, table, order), before[table]) << table;
    }
}

// A file from an older build: two tables missing, the others missing columns
// and indexes, all holding rows.
constexpr const char* kOlderSchema = R"(
CREATE TABLE flow_records (id integer PRIMARY KEY AUTOINCREMENT, created_at datetime,
    dpid integer, cookie integer, net_name text);
INSERT INTO flow_records (created_at, dpid, cookie, net_name)
    VALUES ('2025-12-15 13:15:22.5+08:00', 2, 35400000017, 'kvm17-0.1');
CREATE TABLE meter_flow_records (id integer PRIMARY KEY AUTOINCREMENT, dp_id integer NOT NULL,
    rate integer NOT NULL, burst_size integer NOT NULL);
INSERT INTO meter_flow_records (dp_id, rate, burst_size) VALUES (2, 1000, 100);
CREATE TABLE sg_rule_records (id integer PRIMARY KEY AUTOINCREMENT, sg_id integer NOT NULL,
    direction varchar(10) NOT NULL, protocol varchar(10) NOT NULL, src_ip varchar(50) NOT NULL,
    dst_ip varchar(50) NOT NULL, src_port integer NOT NULL, dst_port integer NOT NULL,
    action integer NOT NULL);
INSERT INTO sg_rule_records (sg_id, direction, protocol, src_ip, dst_ip, src_port, dst_port, action)
    VALUES (42, 'ingress', '6', '0.0.0.0/0', '10.0.0.5/32', 0, 22, 1),
           (42, 'egress', '17', '10.0.0.5/32', '0.0.0.0/0', 0, 53, 1);
)";

Status WriteOlderFile(const std::string& path, const std::string& script) {
    // Opens the file with Database::Open and not InitDB, so the script alone decides the schema.
    // The handle is gone when the function returns, before a test starts the migration.
    auto db = Database::Open(path);
    if (!db) return Fail(db.error());
    return db->ExecScript(script);
}

// Reduces columns to name and type, sorted by name. Migration appends columns at the end, and an
// added one may differ from a newly created table in default, key position or NOT NULL, so these
// are left out of the comparison.
std::vector<ColumnInfo> SortedNamesAndTypes(std::vector<ColumnInfo> cols) {
    for (auto& c : cols) {
        c.default_value.clear();
        c.pk = 0;
        c.not_null = false;
    }
    std::sort(cols.begin(), cols.end(), [](const ColumnInfo& a, const ColumnInfo& b) { return a.name < b.name; });
    return cols;
}

TEST(InitDBTest, MigratesOlderFileAdditively) {
    TempDir tmp;
    const std::string path = tmp.file("vantrel-network.db");
    // The status is asserted because a script that failed would leave a nearly empty file, and the
    // test would then check a first start, not a migration.
    ASSERT_TRUE(WriteOlderFile(path, kOlderSchema));

    auto db = MustInit(path);
    ASSERT_TRUE(db);

    // Every table now has every column (added ones come last); the two
    // missing tables are complete.
    EXPECT_EQ(UserTables(*db).size(), kTablesInOrder.size());
    for (const auto& [table, columns] : kExpectedColumns) {
        SCOPED_TRACE(table);
        EXPECT_EQ(SortedNamesAndTypes(Columns(*db, table)), SortedNamesAndTypes(columns));
    }
    // The two tables missing from the old file are created whole, so they are compared strictly,
    // with order, keys and NOT NULL.
    EXPECT_EQ(Columns(*db, "security_group_records"), kExpectedColumns.at("security_group_records"));
    EXPECT_EQ(Columns(*db, "sg_interface_records"), kExpectedColumns.at("sg_interface_records"));
    ExpectIndexes(*db);

    // Old rows keep their values; added columns hold their default, their
    // zero fill (NOT NULL without default) or NULL.
    auto flows = Must(db->Query("SELECT * FROM flow_records"));
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(Must(flows[0].Int<uint64_t>("cookie")), 35400000017u);
    EXPECT_EQ(Must(flows[0].Text("net_name")), "kvm17-0.1");
    // The old row holds 13:15:22.5 at +08:00, which is 05:15:22.5 UTC, or 1765775722.5 seconds
    // after the epoch.
    EXPECT_EQ(Must(flows[0].Time("created_at")), SystemTime{nanoseconds{1765775722500000000}});
    // match_json was added without a default and may be null, so the old row has NULL there and
    // not an empty string.
    EXPECT_TRUE(Must(flows[0].IsNull("match_json")));

    auto meters = Must(db->Query("SELECT * FROM meter_flow_records"));
    ASSERT_EQ(meters.size(), 1u);
    EXPECT_EQ(Must(meters[0].Int<uint32_t>("rate")), 1000u);
    // meter_id is NOT NULL without a default, so the old row was filled with 0. Its unique index
    // could be built because the table held a single row.
    EXPECT_EQ(Must(meters[0].Int<uint32_t>("meter_id")), 0u);
    EXPECT_EQ(Must(meters[0].Text("flags")), "KBPS,BURST");

    auto rules = Must(db->Query("SELECT protocol, dst_port, priority FROM sg_rule_records ORDER BY id"));
    ASSERT_EQ(rules.size(), 2u);
    // The old rows store the protocol as the text '6' and '17'; reading them as integers has to
    // work for such rows too.
    EXPECT_EQ(Must(rules[0].Int<uint8_t>("protocol")), 6);
    EXPECT_EQ(Must(rules[1].Int<uint16_t>("dst_port")), 53);
    for (const auto& r : rules) EXPECT_EQ(Must(r.Int<uint32_t>("priority")), 100u);

    // The added meter_id is unique through its index.
    auto dup = db->Insert(
        "INSERT INTO meter_flow_records (dp_id, meter_id, rate, burst_size) "
        "VALUES (2, 0, 1, 1)");
    // The insert uses meter_id 0, the value the old row was filled with, so it collides. The next
    // one takes 1 and passes.
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().kind(), ErrorKind::Conflict);
    Must(
        db->Insert("INSERT INTO meter_flow_records (dp_id, meter_id, rate, burst_size) "
                   "VALUES (2, 1, 1, 1)"));

    // Migrating the migrated file again changes nothing.
    std::map<std::string, std::vector<ColumnInfo>> columns_after;
    for (const auto& t : kTablesInOrder) columns_after[t] = Columns(*db, t);
    // The handle is released before the file is started again, so the second migration works on a
    // newly opened file.
    db.reset();
    db = MustInit(path);
    ASSERT_TRUE(db);
    for (const auto& t : kTablesInOrder) EXPECT_EQ(Columns(*db, t), columns_after[t]) << t;
    // The old row and the one with meter_id 1; the refused duplicate left nothing behind.
    EXPECT_EQ(Count(*db, "meter_flow_records"), 2);
}

// A start that must fail. setup leaves the directory in the wanted state, and prefix is how the
// error has to begin, which tells at which step the start stopped.
struct FailureCase {
    std::string name;
    // Prepares the directory and returns the database path to open.
    std::function<std::string(const TempDir&)> setup;
    std::string prefix;
    // Further checks on the file after the failed start, if any.
    std::function<void(const std::string& path)> verify;
};

TEST(InitDBTest, FailuresCarryTheStepText) {
    const std::vector<FailureCase> cases = {
        {"directory below a regular file",
         [](const TempDir& t) {
             // A regular file stands where a directory is needed, so creating the path below it
             // cannot succeed.
             t.write("blocker", "x");
             return t.file("blocker/sub/vantrel-network.db");
         },
         "创建数据库目录失败: mkdir ", nullptr},
        {"path is a directory",
         [](const TempDir& t) {
             fs::create_directory(t.file("dir.db"));
             return t.file("dir.db");
         },
         "连接 SQLite 失败: ", nullptr},
        {"file is not a database", [](const TempDir& t) { return t.write("garbage.db", std::string(4096, 'x')); },
         "连接 SQLite 失败: file is not a database", nullptr},
        {"unique column added to a table with several rows",
         [](const TempDir& t) {
             const std::string path = t.file("meters.db");
             // Both rows would get 0 in the added meter_id, so its unique index cannot be built.
             // The older-file test above passes the same step because it has one row only.
             Must(WriteOlderFile(path,
                                 "CREATE TABLE meter_flow_records (id integer PRIMARY KEY "
                                 "AUTOINCREMENT, dp_id integer NOT NULL, rate integer NOT NULL, "
                                 "burst_size integer NOT NULL);"
                                 "INSERT INTO meter_flow_records (dp_id, rate, burst_size) "
                                 "VALUES (2, 1, 1), (2, 2, 2);"));
             return path;
         },
         "迁移数据库表失败: meter_flow_records: UNIQUE constraint failed",
         [](const std::string& path) {
             // The failing table is left as it was, the earlier one is
             // migrated, the later ones are not touched.
             auto db = Database::Open(path);
             // Opened without InitDB, so looking at the file does not start another migration.
             ASSERT_TRUE(db);
             std::vector<std::string> names;
             for (const auto& c : Columns(*db, "meter_flow_records")) names.push_back(c.name);
             // meter_id is gone again, so adding the column and building its index succeed or fail
             // together.
             EXPECT_EQ(names, (std::vector<std::string>{"id", "dp_id", "rate", "burst_size"}));
             EXPECT_EQ(Count(*db, "meter_flow_records"), 2);
             // flow_records comes second because it was created during the failed start, after the
             // table the script had made. The five later tables are absent.
             EXPECT_EQ(UserTables(*db), (std::vector<std::string>{"meter_flow_records", "flow_records"}));
         }},
        {"table without a primary-key column",
         [](const TempDir& t) {
             const std::string path = t.file("bindings.db");
             // vm_prefix is part of the primary key, and SQLite cannot add a primary-key column to
             // an existing table.
             Must(WriteOlderFile(path,
                                 "CREATE TABLE sg_interface_records (sg_id integer NOT NULL, "
                                 "create_time datetime);"));
             return path;
         },
         "迁移数据库表失败: sg_interface_records: ", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory for each case, so the files of one failed start cannot influence the next.
        TempDir tmp;
        const std::string path = c.setup(tmp);
        auto db = InitDB(path);
        // Fatal because the next line reads error(), which a successful start would not have.
        ASSERT_FALSE(db);
        // rfind with position 0 looks only at the start of the text, so 0 means the prefix matches
        // and a later occurrence does not count.
        EXPECT_EQ(db.error().text().rfind(c.prefix, 0), 0u) << db.error().text();
        if (c.verify) c.verify(path);
    }
}

// --- constraints the records rely on -------------------------------------------

class RecordTablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = MustInit(tmp_.file("vantrel-network.db"));
        // A fatal failure in SetUp keeps the test body from running, so the tests use db_ without
        // checking it again.
        ASSERT_TRUE(db_);
    }

    // Declared before db_ and therefore destroyed after it: the fixture lets go of the database
    // before the directory is removed.
    TempDir tmp_;
    std::shared_ptr<Database> db_;
};

TEST_F(RecordTablesTest, MeterIdIsUnique) {
    const char* sql =
        "INSERT INTO meter_flow_records (dp_id, meter_id, rate, burst_size) "
        "VALUES (?, ?, 1000, 100)";
    Must(db_->Insert(sql, {uint64_t{2}, uint32_t{7}}));
    // The dp_id differs and the insert still fails, so a meter id is unique across the whole table
    // and not per dp_id.
    auto again = db_->Insert(sql, {uint64_t{1}, uint32_t{7}});
    ASSERT_FALSE(again);
    // Callers can recognise a duplicate by its kind, without searching the text SQLite produced.
    EXPECT_EQ(again.error().kind(), ErrorKind::Conflict);
    EXPECT_NE(again.error().text().find("UNIQUE constraint failed: meter_flow_records.meter_id"), std::string::npos)
        << again.error().text();
    Must(db_->Insert(sql, {uint64_t{2}, uint32_t{8}}));
    EXPECT_EQ(Count(*db_, "meter_flow_records"), 2);
}

TEST_F(RecordTablesTest, OmittedColumnsGetTheirDefaults) {
    Must(
        db_->Insert("INSERT INTO meter_flow_records (dp_id, meter_id, rate, burst_size) "
                    "VALUES (2, 1, 1000, 100)"));
    // The protocol is bound as a number, but the varchar column has text affinity, so SQLite
    // stores 17 as "17". priority is left out to get its default.
    Must(
        db_->Insert("INSERT INTO sg_rule_records (sg_id, direction, protocol, src_ip, dst_ip, "
                    "src_port, dst_port, action) VALUES (1, 'ingress', ?, '0.0.0.0/0', "
                    "'0.0.0.0/0', 0, 0, 1)",
                    {uint8_t{17}}));
    auto meter = Must(db_->Query("SELECT flags FROM meter_flow_records"));
    ASSERT_EQ(meter.size(), 1u);
    EXPECT_EQ(Must(meter[0].Text("flags")), "KBPS,BURST");
    auto rule = Must(db_->Query("SELECT priority, protocol FROM sg_rule_records"));
    ASSERT_EQ(rule.size(), 1u);
    EXPECT_EQ(Must(rule[0].Int<uint32_t>("priority")), 100u);
    // The protocol number lives in a text column and reads back as a number.
    EXPECT_EQ(Must(rule[0].Text("protocol")), "17");
    // Int accepts text that is entirely a number. "6a" is refused, as
    // ReadsOutsideTheRequestedTypeFail shows.
    EXPECT_EQ(Must(rule[0].Int<uint8_t>("protocol")), 17);
}

TEST_F(RecordTablesTest, BindingKeyIsGroupAndPrefix) {
    const char* sql =
        "INSERT INTO sg_interface_records (sg_id, vm_prefix, create_time) "
        "VALUES (?, ?, ?)";
    const SystemTime now = system_clock::now();
    Must(db_->Insert(sql, {uint32_t{1}, "kvm5-", now}));
    auto same = db_->Insert(sql, {uint32_t{1}, "kvm5-", now});
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().kind(), ErrorKind::Conflict);
    // These two inserts each change one half of the key, so neither sg_id nor vm_prefix is unique
    // alone. With the first row that makes three.
    Must(db_->Insert(sql, {uint32_t{2}, "kvm5-", now}));
    Must(db_->Insert(sql, {uint32_t{1}, "kvm6-", now}));
    EXPECT_EQ(Count(*db_, "sg_interface_records"), 3);
}

// --- query layer ---------------------------------------------------------------

class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Opens the file without InitDB, so the query tests see only the small table made below.
        auto db = Database::Open(tmp_.file("t.db"));
        ASSERT_TRUE(db) << db.error().text();
        // The handle is moved into shared ownership; the local result is not used after this.
        db_ = std::make_shared<Database>(std::move(*db));
        // No declared type: cells keep the storage class they were bound with.
        Must(db_->Exec("CREATE TABLE t (id integer PRIMARY KEY, v, u integer UNIQUE)"));
    }

    TempDir tmp_;
    std::shared_ptr<Database> db_;
};

TEST_F(DatabaseTest, ValuesRoundTrip) {
    // Has digits down to the last nanosecond, so rounding to micro- or milliseconds would show.
    const SystemTime when{nanoseconds{1765775722123456789}};
    struct Case {
        std::string name;
        Value value;
        std::function<void(const Row&)> check;
    };
    // Each value is bound as a parameter and read back. The text holds quotes and an SQL command
    // to show that it is stored as data, and the integers are the two ends of int64_t.
    const std::vector<Case> cases = {
        {"int64 min", std::numeric_limits<int64_t>::min(),
         [](const Row& r) { EXPECT_EQ(Must(r.Int64("v")), std::numeric_limits<int64_t>::min()); }},
        {"largest unsigned that fits", static_cast<uint64_t>(std::numeric_limits<int64_t>::max()),
         [](const Row& r) {
             EXPECT_EQ(Must(r.Int<uint64_t>("v")), static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
         }},
        {"bool", true, [](const Row& r) { EXPECT_EQ(Must(r.Int<int>("v")), 1); }},
        {"double", 1.5, [](const Row& r) { EXPECT_EQ(Must(r.Real("v")), 1.5); }},
        {"text with quotes", std::string("it's \"中文\"; DROP TABLE t"),
         [](const Row& r) { EXPECT_EQ(Must(r.Text("v")), "it's \"中文\"; DROP TABLE t"); }},
        {"null", Value(),
         [](const Row& r) {
             // NULL reads as the zero value of each type: 0, an empty string and the epoch. Code
             // that must tell NULL from zero has to ask IsNull.
             EXPECT_TRUE(Must(r.IsNull("v")));
             EXPECT_EQ(Must(r.Int64("v")), 0);
             EXPECT_EQ(Must(r.Text("v")), "");
             EXPECT_EQ(Must(r.Time("v")), SystemTime{});
         }},
        {"time keeps nanoseconds", when, [&](const Row& r) { EXPECT_EQ(Must(r.Time("v")), when); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t id = Must(db_->Insert("INSERT INTO t (v) VALUES (?)", {c.value}));
        // Picks the row by the id Insert returned, so rows left by earlier cases do not matter.
        auto rows = Must(db_->Query("SELECT v FROM t WHERE id = ?", {id}));
        ASSERT_EQ(rows.size(), 1u);
        c.check(rows[0]);
    }
}

TEST_F(DatabaseTest, ReadsOutsideTheRequestedTypeFail) {
    struct Case {
        std::string name;
        Value stored;
        // Reports whether the read succeeded; each case here must give false.
        std::function<bool(const Row&)> read_ok;
    };
    // Reads neither wrap, cut off nor guess: -1 does not become a huge unsigned number, 256 does
    // not become 0 in uint8_t, 2.5 is not shortened to 2 and "6a" is not read as 6.
    const std::vector<Case> cases = {
        {"negative into unsigned", -1, [](const Row& r) { return r.Int<uint64_t>("v").has_value(); }},
        {"256 into uint8", 256, [](const Row& r) { return r.Int<uint8_t>("v").has_value(); }},
        {"70000 into uint16", 70000, [](const Row& r) { return r.Int<uint16_t>("v").has_value(); }},
        {"text into integer", "6a", [](const Row& r) { return r.Int<int>("v").has_value(); }},
        {"real into integer", 2.5, [](const Row& r) { return r.Int64("v").has_value(); }},
        {"bad time text", "yesterday", [](const Row& r) { return r.Time("v").has_value(); }},
        {"unknown column", 1, [](const Row& r) { return r.Int64("nope").has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t id = Must(db_->Insert("INSERT INTO t (v) VALUES (?)", {c.stored}));
        auto rows = Must(db_->Query("SELECT v FROM t WHERE id = ?", {id}));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_FALSE(c.read_ok(rows[0]));
    }
    // The edge that does fit.
    Must(db_->Insert("INSERT INTO t (id, v) VALUES (1000, 255)"));
    auto rows = Must(db_->Query("SELECT v FROM t WHERE id = 1000"));
    ASSERT_EQ(rows.size(), 1u);
    // 255 is the largest uint8_t, one below the 256 refused above.
    EXPECT_EQ(Must(rows[0].Int<uint8_t>("v")), 255);
}

TEST_F(DatabaseTest, MisuseIsRefusedWithoutSideEffects) {
    struct Case {
        std::string name;
        std::string sql;
        Params params;
    };
    // The first value is 9223372036854775808, one above what SQLite's signed 64-bit integers can
    // hold. The last two cases put a real second statement behind the first, once hidden by a
    // comment.
    const std::vector<Case> cases = {
        {"unsigned above int64",
         "INSERT INTO t (v) VALUES (?)",
         {static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1}},
        {"too few parameters", "INSERT INTO t (v, u) VALUES (?, ?)", {1}},
        {"too many parameters", "INSERT INTO t (v) VALUES (?)", {1, 2}},
        {"second statement", "INSERT INTO t (v) VALUES (1); INSERT INTO t (v) VALUES (2)", {}},
        {"second statement after a comment", "INSERT INTO t (v) VALUES (1); -- note\nDELETE FROM t", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = db_->Exec(c.sql, c.params);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Invalid) << r.error().text();
        // Still empty, so with two statements in the text not even the valid first one was run.
        EXPECT_EQ(Count(*db_, "t"), 0);
    }
    // Trailing semicolons and comments are not a second statement.
    EXPECT_EQ(Must(db_->Exec("INSERT INTO t (v) VALUES (1);; -- done\n")), 1);

    // After the move db_ holds an empty Database. Using it must return an error, while the new
    // owner still sees the row inserted above.
    Database moved = std::move(*db_);
    EXPECT_FALSE(db_->Query("SELECT 1"));
    EXPECT_EQ(Count(moved, "t"), 1);
}

TEST_F(DatabaseTest, ExecAndInsertReportWhatChanged) {
    EXPECT_EQ(Must(db_->Insert("INSERT INTO t (v, u) VALUES ('a', 1)")), 1);
    EXPECT_EQ(Must(db_->Insert("INSERT INTO t (id, v, u) VALUES (10, 'b', 2)")), 10);
    // Without an explicit id SQLite takes the highest one plus one, so 11 follows the 10 given
    // above.
    EXPECT_EQ(Must(db_->Insert("INSERT INTO t (v, u) VALUES ('c', 3)")), 11);
    // Nothing inserted: no row id, not the previous one.
    EXPECT_EQ(Must(db_->Insert("INSERT INTO t (v, u) VALUES ('d', 3) ON CONFLICT DO NOTHING")), 0);
    // Matches the rows with u equal to 2 and 3, and the result counts both.
    EXPECT_EQ(Must(db_->Exec("UPDATE t SET v = 'x' WHERE u >= 2")), 2);
    EXPECT_EQ(Must(db_->Exec("DELETE FROM t WHERE u = 99")), 0);
    // DDL and queries change no rows, whatever ran before them.
    EXPECT_EQ(Must(db_->Exec("CREATE INDEX idx_t_v ON t (v)")), 0);
    EXPECT_EQ(Must(db_->Exec("SELECT * FROM t")), 0);
    auto rows = Must(db_->Query("SELECT v FROM t WHERE u = ?", {3}));
    ASSERT_EQ(rows.size(), 1u);
    // The row reads "x" from the update and not "d", so the insert that met the conflict changed
    // nothing.
    EXPECT_EQ(Must(rows[0].Text("v")), "x");
}

TEST_F(DatabaseTest, TransactionCommitsOrRollsBackAsAWhole) {
    // Stores u as 0, 1 and 2. The failing cases below expect exactly these three rows to remain,
    // and one of them collides with the 0 on purpose.
    Must(db_->Transaction([](Session& s) -> Status {
        for (int i = 0; i < 3; ++i) {
            if (auto r = s.Insert("INSERT INTO t (u) VALUES (?)", {i}); !r) return Fail(r.error());
        }
        return {};
    }));
    EXPECT_EQ(Count(*db_, "t"), 3);

    struct Case {
        std::string name;
        // Runs inside the transaction and must go through the Session it is given; an error it
        // returns undoes the whole transaction.
        std::function<Status(Session&)> fn;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"function fails",
         [](Session& s) -> Status {
             // This insert succeeds, so there is something to roll back when the function then
             // reports its own error.
             if (auto r = s.Insert("INSERT INTO t (u) VALUES (100)"); !r) return Fail(r.error());
             return Fail("后续步骤失败");
         },
         "后续步骤失败"},
        {"statement fails",
         [](Session& s) -> Status {
             if (auto r = s.Insert("INSERT INTO t (u) VALUES (101)"); !r) return Fail(r.error());
             // u = 0 was committed above, so this violates the UNIQUE column after the insert of
             // 101 has already worked.
             if (auto r = s.Insert("INSERT INTO t (u) VALUES (0)"); !r) return Fail(r.error());
             return {};
         },
         "UNIQUE constraint failed: t.u"},
        {"function throws",
         [](Session& s) -> Status {
             (void)s.Insert("INSERT INTO t (u) VALUES (102)");
             // The exception does not leave Transaction: it comes back as an error carrying the
             // same text, and the insert before it is undone.
             throw std::runtime_error("boom");
         },
         "boom"},
        {"function calls back into the handle",
         [this](Session& s) -> Status {
             (void)s.Insert("INSERT INTO t (u) VALUES (103)");
             // Goes through db_ and not the session while the transaction is open. It has to
             // return an error, since waiting for a transaction that waits for this very call
             // would never end.
             auto r = db_->Exec("INSERT INTO t (u) VALUES (104)");
             if (!r) return Fail(r.error());
             return {};
         },
         "事务进行中"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = db_->Transaction(c.fn);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
        // Checked after each case: still the first three rows, so no partial work remains and the
        // handle can be used again.
        EXPECT_EQ(Count(*db_, "t"), 3);
    }
}

// --- concurrent use ------------------------------------------------------------

TEST(ConcurrencyTest, ManyThreadsWriteThroughOneHandle) {
    TempDir tmp;
    auto db = MustInit(tmp.file("vantrel-network.db"));
    ASSERT_TRUE(db);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 200;
    // Worker threads only count failures here; the test thread checks the total after joining
    // them.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference and outlives them through the joins.
        threads.emplace_back([&, t] {
            // With i % 50 each thread reads at i = 0, 50, 100 and 150, so four queries fall
            // between its 200 inserts.
            for (int i = 0; i < kPerThread; ++i) {
                const SystemTime now = system_clock::now();
                auto r = db->Insert(
                    "INSERT INTO flow_records (created_at, updated_at, dpid, cookie, kvm_id, "
                    "net_name) VALUES (?,?,?,?,?,?)",
                    {now, now, uint64_t{2}, uint64_t{35400000000ULL} | uint64_t(t), uint64_t(t),
                     "kvm" + std::to_string(t)});
                if (!r) ++failures;
                // Readers interleave with the writers on the same handle.
                if (i % 50 == 0 && !db->Query("SELECT COUNT(*) FROM flow_records WHERE dpid = ?", {uint64_t{2}})) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // 8 threads with 200 inserts each make 1600 rows; a lost write would leave fewer.
    EXPECT_EQ(Count(*db, "flow_records"), kThreads * kPerThread);
    auto distinct = Must(db->Query("SELECT COUNT(DISTINCT id) AS n FROM flow_records"));
    EXPECT_EQ(Must(distinct[0].Int64("n")), kThreads * kPerThread);
}

TEST(ConcurrencyTest, TransactionsDoNotInterleave) {
    TempDir tmp;
    auto db = MustInit(tmp.file("vantrel-network.db"));
    ASSERT_TRUE(db);
    // Each transaction reads the highest meter id and inserts the next one; if
    // two ever interleaved they would pick the same id and one would fail.
    constexpr int kThreads = 4;
    // Few threads and a short loop suffice, because each transaction yields at its weakest moment,
    // between reading and inserting.
    constexpr int kPerThread = 50;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                auto r = db->Transaction([](Session& s) -> Status {
                    // COALESCE turns the NULL that MAX gives for an empty table into 0, so the
                    // first meter id is 1.
                    auto max = s.Query("SELECT COALESCE(MAX(meter_id), 0) AS m FROM meter_flow_records");
                    if (!max) return Fail(max.error());
                    auto m = (*max)[0].Int<uint32_t>("m");
                    if (!m) return Fail(m.error());
                    // Gives the other threads a chance to run between the read and the insert,
                    // where an overlap would do harm.
                    std::this_thread::yield();
                    auto ins = s.Insert(
                        "INSERT INTO meter_flow_records (dp_id, meter_id, rate, "
                        "burst_size) VALUES (2, ?, 1, 1)",
                        {*m + 1});
                    if (!ins) return Fail(ins.error());
                    return {};
                });
                if (!r) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    auto rows = Must(db->Query("SELECT COUNT(*) AS n, MAX(meter_id) AS m FROM meter_flow_records"));
    EXPECT_EQ(Must(rows[0].Int64("n")), kThreads * kPerThread);
    // 200 rows with a highest id of 200: as the ids are unique and start at 1, none was skipped or
    // used twice.
    EXPECT_EQ(Must(rows[0].Int64("m")), kThreads * kPerThread);
}

// --- stored date-time text -----------------------------------------------------

TEST(TimeTextTest, FormatsLocalWallTimeWithNumericOffset) {
    // tz uses the POSIX form, whose sign is reversed: CST-8 lies eight hours ahead of UTC and EST5
    // five hours behind.
    struct Case {
        const char* tz;
        int64_t ns;
        const char* text;
    };
    // Trailing zeros of the fraction are dropped, so 120000000 ns prints as .12 and a whole second
    // has no fraction. One nanosecond before the epoch belongs to the previous second and prints
    // as 23:59:59.999999999.
    const std::vector<Case> cases = {
        {"UTC0", 0, "1970-01-01 00:00:00+00:00"},
        {"UTC0", -1, "1969-12-31 23:59:59.999999999+00:00"},
        {"CST-8", 1765775722000000000, "2025-12-15 13:15:22+08:00"},
        {"CST-8", 1765775722120000000, "2025-12-15 13:15:22.12+08:00"},
        {"EST5", 1765775722000000001, "2025-12-15 00:15:22.000000001-05:00"},
        {"<+0530>-5:30", 1765775722500000000, "2025-12-15 10:45:22.5+05:30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        // Lives for one round of the loop, so each case starts from the original time zone.
        ScopedTz tz(c.tz);
        const SystemTime t{nanoseconds{c.ns}};
        EXPECT_EQ(FormatDbTime(t), c.text);
        // Parsing the text gives back the same instant to the nanosecond, so formatting loses
        // nothing.
        EXPECT_EQ(Must(ParseDbTime(c.text)), t);
    }
}

TEST(TimeTextTest, ParsesStoredAndOlderForms) {
    struct Case {
        const char* text;
        int64_t ns;
    };
    // Text without an offset counts as UTC, whatever the host's zone, and missing time parts are
    // zero. With -05:30, 13:15:22 becomes 18:45:22 UTC. The first instant of year 1 maps to the
    // epoch, also when written as 08:00 at +08:00.
    const std::vector<Case> cases = {
        {"2025-12-15 13:15:22.123+08:00", 1765775722123000000},
        {"2025-12-15T05:15:22.123Z", 1765775722123000000},
        {"2025-12-15 05:15:22.123", 1765775722123000000},
        {"2025-12-15T13:15:22-05:30", 1765824322000000000},
        {"2025-12-15 05:15", 1765775700000000000},
        {"2025-12-15", 1765756800000000000},
        {"0001-01-01 00:00:00+00:00", 0},
        {"0001-01-01 08:00:00+08:00", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Must(ParseDbTime(c.text)), SystemTime{nanoseconds{c.ns}});
    }
    // Covers impossible dates and hours, a dot without digits, a tenth fraction digit, and offsets
    // without a colon or after a space. The last two lie outside what 64-bit nanoseconds can
    // express, about 1677 to 2262; one second past the start of year 1 no longer gets the special
    // reading.
    for (const char* bad : {"", "2025-13-01", "2025-02-30 00:00:00", "2025-12-15 24:00:00", "2025-12-15 05:15:22.",
                            "2025-12-15 05:15:22.1234567890", "2025-12-15 05:15:22+0800", "2025-12-15 05:15:22 +08:00",
                            "3000-01-01 00:00:00+00:00", "0001-01-01 00:00:01+00:00"}) {
        SCOPED_TRACE(bad);
        auto r = ParseDbTime(bad);
        EXPECT_FALSE(r);
    }
}

}  // namespace
}  // namespace vantrel::db
