/*
 * Bounds a disk size at both ends: 0 and 8589934592 fail as Invalid, 8589934591 still passes.
 */
#include "model/disk_requests.h"

namespace vantrel::model {

Status CheckDiskSizeGB(uint64_t sizeGB, const std::string& field) {
    if (sizeGB == 0 || sizeGB > kMaxDiskSizeGB)
        return Fail(fmt::format("参数校验失败: 字段 \"{}\" 的值必须在 1 到 {} 之间", field, kMaxDiskSizeGB),
                    ErrorKind::Invalid);
    return {};
}

}  // namespace vantrel::model
