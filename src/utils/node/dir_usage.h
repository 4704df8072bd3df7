#pragma once
// The usage of the file system that holds a path.

#include <string>

#include "core/error.h"
#include "model/node.h"

namespace vantrel::node {

// total = blocks x fragment size; available = blocks free for unprivileged
// users x fragment size; used = total - available; the percent is
// used / total x 100, or 0 on a file system of 0 blocks. GiB cut to two
// decimals. Failure: "无法获取路径 [%s] 的磁盘信息: %v".
Result<model::DiskUsageInfo> GetLocalDiskUsage(const std::string& path);

}  // namespace vantrel::node
