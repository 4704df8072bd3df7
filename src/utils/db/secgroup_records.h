#pragma once
// The security-group records: groups ("security_group_records"), their rules
// ("sg_rule_records") and their prefix bindings ("sg_interface_records").
//
// Plain record access, nothing more: which statements run together in one
// transaction, and what a failure means to the caller, is the caller's
// business. Every function returns the database's own error unchanged.
// Inserts stamp their time columns with the current time.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "model/records.h"
#include "utils/db/database.h"

namespace vantrel::db {

// --- groups ---------------------------------------------------------------------

// Whether a group with this id is stored.
Result<bool> SecurityGroupExists(Database& db, uint32_t id);

// Inserts the group with the caller's id, name and description.
Status InsertSecurityGroup(Session& s, const model::SecurityGroupRecord& group);

// Every group, in ascending id order.
Result<std::vector<model::SecurityGroupRecord>> ListSecurityGroups(Database& db);

// Deletes the group record (its rules and bindings stay).
Status DeleteSecurityGroupRecord(Session& s, uint32_t id);

// --- rules ----------------------------------------------------------------------

// Inserts the rule (identity, action and priority as given; a priority of 0
// is stored as 0). Returns the new row's id.
Result<int64_t> InsertSGRule(Database& db, const model::SGRuleRecord& rule);
Result<int64_t> InsertSGRule(Session& s, const model::SGRuleRecord& rule);

// The id of the first stored rule (lowest id) with the identity of `rule`:
// group, direction, protocol, both addresses (as texts) and both ports.
Result<std::optional<int64_t>> FindSGRule(Database& db, const model::SGRuleRecord& rule);

// Sets the action and priority of the rule with this id.
Status UpdateSGRuleAttributes(Database& db, int64_t id, uint8_t action, uint32_t priority);

// Deletes every stored rule with the identity of `rule`; returns how many.
Result<int64_t> DeleteSGRules(Database& db, const model::SGRuleRecord& rule);

// Deletes every rule of group `sgId`.
Status DeleteSGRulesOfGroup(Session& s, uint32_t sgId);

// Rules as read: the rows that make a rule, in id order, and for every row
// that does not (a direction that is neither "IN" nor "OUT", a number out of
// its column's range) the reason.
struct SGRuleRows {
    std::vector<model::SGRuleRecord> rules;
    std::vector<Error> unreadable;
};

// Every rule, or those of group `sgId`.
Result<SGRuleRows> ListSGRules(Database& db, std::optional<uint32_t> sgId = std::nullopt);

// How many rules group `sgId` has in `direction`.
Result<uint32_t> CountSGRules(Database& db, uint32_t sgId, model::SgDirection direction);

// --- bindings -------------------------------------------------------------------

// Inserts the binding; an existing one fails with ErrorKind::Conflict.
Status InsertSGBinding(Database& db, uint32_t sgId, const std::string& prefix);

// Deletes the binding (none is no error).
Status DeleteSGBinding(Database& db, uint32_t sgId, const std::string& prefix);

// How many prefixes group `sgId` is bound to.
Result<int64_t> CountSGBindings(Database& db, uint32_t sgId);

// Every binding, in the order the table gives them.
Result<std::vector<model::SGInterfaceRecord>> ListSGBindings(Database& db);

}  // namespace vantrel::db
