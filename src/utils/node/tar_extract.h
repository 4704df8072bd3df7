#pragma once
// Taking one file out of a gzip-compressed tar archive (libarchive).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel::node {

struct ExtractLimits {
    uint64_t maxEntryBytes = 256ull << 20;  // the file taken out
    // All the archive's unpacked bytes read before and while the file is
    // taken out (a small archive that unpacks to a flood is refused).
    uint64_t maxUnpackedBytes = 1ull << 30;
};

using ExtractSink = std::function<Status(std::string_view)>;

// Finds the first entry that is a regular file (not a link of any kind) named
// exactly `name` at the archive's top level, and hands its bytes to `sink`
// in order. The archive must be gzip-compressed tar. Failures:
// "在压缩包中未找到名为 '<name>' 的二进制文件"; "压缩包不是 gzip 压缩的 tar 格式";
// "解压后的文件超过上限 <n> 字节" (also for a whole archive past its bound);
// libarchive's text for a damaged archive; the sink's error.
Status ExtractFileFromTarGz(int archiveFd, const std::string& name, const ExtractSink& sink,
                            const ExtractLimits& limits = {});
// The same over an archive held in memory.
Status ExtractFileFromTarGzMemory(std::string_view archive, const std::string& name, const ExtractSink& sink,
                                  const ExtractLimits& limits = {});

}  // namespace vantrel::node
