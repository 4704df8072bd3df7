/*
 * Finds one regular file in a gzip-compressed tar and streams its content to a callback. Both
 * entry points differ only in how the archive is opened, from a descriptor or from memory, and
 * then share the same walk. Entries are checked in archive order and the first match ends the
 * search. The limits bound both the total unpacked bytes and the size of the wanted entry.
 */
#include "utils/node/tar_extract.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include <fmt/format.h>

namespace vantrel::node {
namespace {

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

std::string archiveError(archive* a, const char* what) {
    const char* s = archive_error_string(a);
    return fmt::format("{}: {}", what, s ? s : "unknown error");
}

ArchivePtr newReader() {
    ArchivePtr a(archive_read_new());
    if (!a) return a;
    // Only gzip and tar are taught: any other compression or format fails
    // at the first header instead of being unpacked.
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    return a;
}

std::string tooBig(uint64_t limit) { return fmt::format("解压后的文件超过上限 {} 字节", limit); }

// The sink is handed each chunk as it is read, so after a failure it may already hold part of the
// file; only a successful return means the content is complete.
Status walk(archive* a, const std::string& name, const ExtractSink& sink, const ExtractLimits& limits) {
    bool first = true;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) return Failf("在压缩包中未找到名为 '{}' 的二进制文件", name);
        if (first) {
            // The "none" filter is always there: a plain tar would pass.
            first = false;
            // A gzip archive has two filters, gzip at index 0 and then "none"; a plain tar has
            // just one. This runs before the error check below, so an unsupported format is
            // reported as such.
            if (archive_filter_count(a) < 2 || archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP)
                return Fail("压缩包不是 gzip 压缩的 tar 格式");
        }
        // Codes below ARCHIVE_WARN are failures; a mere warning lets the walk go on.
        if (r < ARCHIVE_WARN) return Fail(archiveError(a, "读取压缩包失败"));
        // Filter 0 counts decompressed bytes, so data of skipped entries is included. It is tested
        // at each header, between entries.
        if (archive_filter_bytes(a, 0) > static_cast<la_int64_t>(limits.maxUnpackedBytes))
            return Fail(tooBig(limits.maxUnpackedBytes));
        const char* path = archive_entry_pathname(entry);
        // The name must match exactly: "./agent" is not "agent". Directories and links of that
        // name are passed over and the search continues.
        const bool match = path && name == path && archive_entry_filetype(entry) == AE_IFREG &&
                           archive_entry_hardlink(entry) == nullptr && archive_entry_symlink(entry) == nullptr;
        if (!match) continue;  // the next header skips this entry's data
        // A declared size over the limit is refused before the sink sees anything; the running
        // count below covers entries that declare none.
        if (archive_entry_size_is_set(entry) &&
            static_cast<uint64_t>(archive_entry_size(entry)) > limits.maxEntryBytes)
            return Fail(tooBig(limits.maxEntryBytes));
        uint64_t taken = 0;
        char buf[64 * 1024];
        for (;;) {
            const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
            if (n == 0) return {};
            if (n < 0) return Fail(archiveError(a, "读取压缩包失败"));
            taken += static_cast<uint64_t>(n);
            // Tested before the sink call, so the sink never receives more than maxEntryBytes in
            // total.
            if (taken > limits.maxEntryBytes) return Fail(tooBig(limits.maxEntryBytes));
            // An error from the sink stops the extraction and is returned as it is.
            if (auto st = sink(std::string_view(buf, static_cast<size_t>(n))); !st) return st;
        }
    }
}

}  // namespace

Status ExtractFileFromTarGz(int archiveFd, const std::string& name, const ExtractSink& sink,
                            const ExtractLimits& limits) {
    ArchivePtr a = newReader();
    if (!a) return Fail("无法创建解压器");
    // The descriptor is read from its current offset in 64 KiB blocks; freeing the reader does not
    // close it.
    if (archive_read_open_fd(a.get(), archiveFd, 64 * 1024) != ARCHIVE_OK)
        return Fail(archiveError(a.get(), "打开压缩包失败"));
    return walk(a.get(), name, sink, limits);
}

Status ExtractFileFromTarGzMemory(std::string_view archiveBytes, const std::string& name, const ExtractSink& sink,
                                  const ExtractLimits& limits) {
    ArchivePtr a = newReader();
    if (!a) return Fail("无法创建解压器");
    // The bytes are not copied by libarchive, so they must stay valid until the walk has finished.
    if (archive_read_open_memory(a.get(), archiveBytes.data(), archiveBytes.size()) != ARCHIVE_OK)
        return Fail(archiveError(a.get(), "打开压缩包失败"));
    return walk(a.get(), name, sink, limits);
}

}  // namespace vantrel::node
