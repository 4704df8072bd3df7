/*
 * Declares the tables of the local database as data and hands them out as one constant list. No
 * SQL runs here: InitDB passes the list to MigrateSchema, which turns the entries into CREATE or
 * ALTER statements in list order. A column or index added here reaches an existing file at its
 * next InitDB. A changed type, default or constraint on a column that is already there reaches
 * newly created tables only.
 */
#include "utils/db/record_tables.h"

#include "model/records.h"

namespace vantrel::db {

namespace {

// Unsigned and signed integers of every width are "integer", date-times
// "datetime", strings "text" unless a varchar size is part of the record.
std::vector<Table> buildTables() {
    using model::FlowRecord;
    using model::MeterFlowRecord;
    using model::SecurityGroupRecord;
    using model::SGInterfaceRecord;
    using model::SGRuleRecord;

    std::vector<Table> tables;

    // No column is marked NOT NULL, so one added to an older file reads as NULL in the rows
    // already there. Neither index is unique: several rows may share a dpid or a cookie.
    tables.push_back(Table{
        .name = FlowRecord::kTableName,
        .columns =
            {
                {.name = "id", .type = "integer", .primary_key = true, .auto_increment = true},
                {.name = "created_at", .type = "datetime"},
                {.name = "updated_at", .type = "datetime"},
                {.name = "dpid", .type = "integer"},
                {.name = "cookie", .type = "integer"},
                {.name = "table_id", .type = "integer"},
                {.name = "priority", .type = "integer"},
                {.name = "net_name", .type = "text"},
                {.name = "kvm_id", .type = "integer"},
                {.name = "match_json", .type = "text"},
                {.name = "instructions_json", .type = "text"},
            },
        .indexes =
            {
                {.name = "idx_flow_records_dpid", .columns = {"dpid"}},
                {.name = "idx_flow_records_cookie", .columns = {"cookie"}},
            },
    });

    // In a table created from this, meter_id is unique over all rows, not per dp_id: with dp_id 1,
    // meter_id 5 stored, inserting dp_id 2, meter_id 5 is a conflict. The inner quotes of the
    // flags default belong to the SQL literal.
    tables.push_back(Table{
        .name = MeterFlowRecord::kTableName,
        .columns =
            {
                {.name = "id", .type = "integer", .primary_key = true, .auto_increment = true},
                {.name = "dp_id", .type = "integer", .not_null = true},
                {.name = "meter_id", .type = "integer", .not_null = true, .unique = true},
                {.name = "rate", .type = "integer", .not_null = true},
                {.name = "burst_size", .type = "integer", .not_null = true},
                {.name = "flags", .type = "text", .default_value = "'KBPS,BURST'"},
                {.name = "create_time", .type = "datetime"},
                {.name = "update_time", .type = "datetime"},
            },
    });

    // The key is not auto-increment; InsertSecurityGroup supplies the id. SQLite does not enforce
    // the lengths given in varchar(50) and varchar(255).
    tables.push_back(Table{
        .name = SecurityGroupRecord::kTableName,
        .columns =
            {
                {.name = "id", .type = "integer", .primary_key = true},
                {.name = "name", .type = "varchar(50)", .not_null = true},
                {.name = "description", .type = "varchar(255)"},
                {.name = "create_time", .type = "datetime"},
                {.name = "update_time", .type = "datetime"},
            },
    });

    // The pair is the key: a prefix may be bound to several groups, but to each of them once. NOT
    // NULL matters on vm_prefix because SQLite otherwise accepts NULL in such a key column.
    tables.push_back(Table{
        .name = SGInterfaceRecord::kTableName,
        .columns =
            {
                {.name = "sg_id", .type = "integer", .primary_key = true, .not_null = true},
                {.name = "vm_prefix", .type = "varchar(50)", .primary_key = true, .not_null = true},
                {.name = "create_time", .type = "datetime"},
            },
    });

    // The lookup index follows the column order of the identity condition in secgroup_records.cpp,
    // and its leading sg_id and direction also serve queries on those alone. It is not unique, so
    // two rules with the same identity can be stored. The priority default applies only to an
    // INSERT that omits the column.
    tables.push_back(Table{
        .name = SGRuleRecord::kTableName,
        .columns =
            {
                {.name = "id", .type = "integer", .primary_key = true, .auto_increment = true},
                {.name = "sg_id", .type = "integer", .not_null = true},
                {.name = "direction", .type = "varchar(10)", .not_null = true},
                // The IP protocol number, kept as text in a varchar column.
                {.name = "protocol", .type = "varchar(10)", .not_null = true},
                {.name = "src_ip", .type = "varchar(50)", .not_null = true},
                {.name = "dst_ip", .type = "varchar(50)", .not_null = true},
                {.name = "src_port", .type = "integer", .not_null = true},
                {.name = "dst_port", .type = "integer", .not_null = true},
                {.name = "action", .type = "integer", .not_null = true},
                {.name = "priority", .type = "integer", .not_null = true, .default_value = "100"},
                {.name = "create_time", .type = "datetime"},
                {.name = "update_time", .type = "datetime"},
            },
        .indexes =
            {
                {.name = "idx_sg_rules_lookup",
                 .columns = {"sg_id", "direction", "protocol", "src_ip", "dst_ip", "src_port", "dst_port"}},
            },
    });

    // With kvm_id alone as the key, a second row for the same kvm_id is a conflict.
    tables.push_back(Table{
        .name = model::NetworkCutOffRecord::kTableName,
        .columns =
            {
                {.name = "kvm_id", .type = "integer", .primary_key = true, .not_null = true},
                {.name = "created_at", .type = "datetime"},
            },
    });

    // If an older table lacks one of the NOT NULL columns, its existing rows are filled with '' or
    // 0, so a 0 in nic_file_mode can be a fill value and not a recorded mode.
    tables.push_back(Table{
        .name = model::UplinkBridgeRecord::kTableName,
        .columns =
            {
                {.name = "bridge_name", .type = "text", .primary_key = true, .not_null = true},
                {.name = "dpid", .type = "integer", .not_null = true, .unique = true},
                {.name = "nic_name", .type = "text", .not_null = true},
                {.name = "nic_up", .type = "integer", .not_null = true},
                {.name = "nic_addresses", .type = "text", .not_null = true},
                {.name = "nic_routes", .type = "text", .not_null = true},
                {.name = "nic_file_existed", .type = "integer", .not_null = true},
                {.name = "nic_file_text", .type = "text", .not_null = true},
                {.name = "nic_file_mode", .type = "integer", .not_null = true},
                {.name = "bridge_address", .type = "text", .not_null = true},
                {.name = "created_at", .type = "datetime"},
            },
    });

    return tables;
}

}  // namespace

const std::vector<Table>& RecordTables() {
    // Built on the first call, once even when threads race for it; the returned reference stays
    // valid for later callers.
    static const std::vector<Table> tables = buildTables();
    return tables;
}

}  // namespace vantrel::db
