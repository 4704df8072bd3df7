/*
 * Hashes a file chunk by chunk through an already open descriptor, which stays open and owned by
 * the caller.
 */
#include "utils/node/file_digest.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

namespace vantrel::node {

Result<FileDigest> Md5OfFile(int fd) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return Fail("MD5 初始化失败");
    FileDigest d;
    char buf[256 * 1024];
    for (;;) {
        // The count of bytes digested so far is also the next read position, so a short read
        // simply continues where it stopped and an interrupted one is repeated.
        const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(d.bytes));
        if (n < 0) {
            if (errno == EINTR) continue;
            return FailErrno(errno, "读取下载文件失败");
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
        d.bytes += static_cast<uint64_t>(n);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    // Two digits per byte, leading zero kept: 0x0a becomes "0a".
    for (unsigned i = 0; i < len; ++i) d.md5 += fmt::format("{:02x}", md[i]);
    return d;
}

}  // namespace vantrel::node
