#pragma once
// What it takes to make an empty image of the same shape as another one:
// its format, virtual size and the backing file it names (as written in
// its header, so that a relative name means the same beside the copy).

#include <cstdint>
#include <string>

#include "core/error.h"
#include "utils/disk/disk_tools.h"

namespace vantrel::disk {

struct ImageShape {
    std::string format;         // "qcow2", "raw", ...
    uint64_t virtualSize = 0;   // bytes
    std::string backing;        // "" when none
    std::string backingFormat;  // "" when unknown
};

// From one `qemu-img info -U --output=json` run (the image may be in use).
// Failure: "读取 <image> 的镜像信息失败: <cause>".
Result<ImageShape> ReadImageShape(const DiskTools& tools, const std::string& image);

}  // namespace vantrel::disk
