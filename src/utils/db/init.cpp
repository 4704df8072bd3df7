/*
 * Takes a path to a migrated, shared database handle in a fixed order (directory, open,
 * migration); the first failure returns at once, so no handle is returned before its tables are up
 * to date.
 */
#include "utils/db/init.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/file_write.h"
#include "core/log.h"
#include "utils/db/record_tables.h"
#include "utils/db/schema.h"

namespace vantrel::db {

Result<std::shared_ptr<Database>> InitDB(const std::string& path) {
    const std::filesystem::path dir = std::filesystem::path(path).parent_path();
    // A bare file name such as "a.db" has an empty parent path, which leaves no directory to
    // create.
    if (!dir.empty()) {
        if (auto made = MakeDirs(dir.string(), 0755); !made) {
            return Fail(made.error().wrap("创建数据库目录失败: "));
        }
    }

    auto opened = Database::Open(path);
    if (!opened) return Fail(opened.error().wrap("连接 SQLite 失败: "));
    auto db = std::make_shared<Database>(std::move(*opened));

    if (auto migrated = MigrateSchema(*db, RecordTables()); !migrated) {
        return Fail(migrated.error().wrap("迁移数据库表失败: "));
    }

    log::Printf("✅ SQLite 数据库初始化成功: {}", path);
    return db;
}

}  // namespace vantrel::db
