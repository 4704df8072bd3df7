#pragma once
// Opening the local database at start-up.

#include <memory>
#include <string>

#include "core/error.h"
#include "utils/db/database.h"

namespace vantrel::db {

inline constexpr const char* kDatabasePath = "/var/lib/vantrel/vantrel-network.db";

// Creates the file's directory and any missing parents (mode 0755), opens the
// file (creating it when missing) and migrates the record tables in order.
// Errors: "创建数据库目录失败: <cause>", "连接 SQLite 失败: <cause>",
// "迁移数据库表失败: <cause>". On success logs
// "✅ SQLite 数据库初始化成功: <path>". Ending the process on failure is
// left to the caller.
Result<std::shared_ptr<Database>> InitDB(const std::string& path);

}  // namespace vantrel::db
