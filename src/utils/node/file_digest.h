#pragma once
// The MD5 digest of a file's stored bytes.

#include <cstdint>
#include <string>

#include "core/error.h"

namespace vantrel::node {

struct FileDigest {
    std::string md5;     // 32 lower-case hexadecimal characters
    uint64_t bytes = 0;  // bytes digested
};

// Reads the open file from its first byte to its end (positioned reads: the
// file offset is left alone).
Result<FileDigest> Md5OfFile(int fd);

}  // namespace vantrel::node
