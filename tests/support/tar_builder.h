/*
 * Turns a list of entry descriptions into the bytes of a tar archive held in a string, and gives
 * the MD5 text of such bytes. BuildTar takes the entries in order, makes a libarchive header for
 * each and adds the data of a non-empty file, while a callback collects whatever the library
 * emits. Md5Hex works on finished bytes, so for a gzip archive the digest covers the compressed
 * form.
 */
#pragma once
// Builds small tar archives in memory for tests (libarchive's writer):
// regular files, links and directories, gzip-compressed or not.

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vantrel::test {

struct TarEntry {
    enum Kind { File, Symlink, Hardlink, Dir };
    TarEntry(std::string name, std::string data = "", Kind kind = File, std::string target = "",
             int64_t announcedSize = -1)
        : name(std::move(name)), data(std::move(data)), kind(kind), target(std::move(target)),
          announcedSize(announcedSize) {}

    std::string name;
    std::string data;             // a regular file's contents
    Kind kind = File;
    std::string target;           // of a link
    // Zero counts as an announced size, since a negative value is what falls back to the data:
    // "abc" with 1000 here gets a header claiming 1000 bytes.
    int64_t announcedSize = -1;   // the size the header claims (-1: data's)
};

// The archive's bytes; gzip-compressed unless `gzip` is false.
inline std::string BuildTar(const std::vector<TarEntry>& entries, bool gzip = true) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    if (gzip) archive_write_add_filter_gzip(a);
    // A last-block size of 1 keeps the library from padding the output up to a full block.
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* ctx, const void* buf, size_t n) -> la_ssize_t {
            // The context is &out, so out has to stay alive until the close. Returning n reports
            // the whole buffer as consumed.
            static_cast<std::string*>(ctx)->append(static_cast<const char*>(buf), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, 0755);
        switch (e.kind) {
            case TarEntry::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, e.announcedSize >= 0 ? e.announcedSize
                                                                   : static_cast<int64_t>(e.data.size()));
                break;
            case TarEntry::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.target.c_str());
                break;
            case TarEntry::Hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.target.c_str());
                // A hard link carries no contents of its own, so its header states zero and no
                // data follows.
                archive_entry_set_size(entry, 0);
                break;
            case TarEntry::Dir:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
        }
        archive_write_header(a, entry);
        if (e.kind == TarEntry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // The end-of-archive marker and the rest of the gzip stream come out here, so out is
    // incomplete before this call.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// The MD5 digest of an archive's bytes as an upgrade request states it:
// 32 lower-case hexadecimal characters.
inline std::string Md5Hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
    std::string s;
    // Two digits with a leading zero per byte: 0x0a becomes "0a", so 16 bytes give 32 characters.
    for (unsigned i = 0; i < len; ++i) s += fmt::format("{:02x}", md[i]);
    return s;
}

}  // namespace vantrel::test
