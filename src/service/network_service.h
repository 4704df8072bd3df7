#pragma once
// The network service: the guests' flow entries, meters and their records.

#include <memory>

#include "utils/db/database.h"

namespace vantrel::service {

class NetworkService {
public:
    explicit NetworkService(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

    db::Database& db() { return *db_; }
    const std::shared_ptr<db::Database>& dbHandle() const { return db_; }

private:
    std::shared_ptr<db::Database> db_;
};

}  // namespace vantrel::service
