#pragma once
// The tables of the local database, in migration order: flow records, meter
// records, security groups, group bindings, group rules, cut-off guests,
// the uplink bridges the agent made.

#include <vector>

#include "utils/db/schema.h"

namespace vantrel::db {

const std::vector<Table>& RecordTables();

}  // namespace vantrel::db
