#pragma once
// The tables of the local database, in migration order: flow records, meter
// records, security groups, group bindings, group rules.

#include <vector>

#include "utils/db/schema.h"

namespace vantrel::db {

const std::vector<Table>& RecordTables();

}  // namespace vantrel::db
