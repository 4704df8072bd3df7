/*
 * Keeps disk operations away from disks that guests use and from values a program would take for
 * options. ParseGuestDiskRefs gathers the storage references of one domain document.
 * CheckNotGuestDisk takes such a list from the tools, brings both the requested name and each
 * reference to the same normal form, and refuses on equality.
 */
#include "utils/disk/disk_guard.h"

#include <filesystem>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "utils/disk/disk_tools.h"

namespace vantrel::disk {
namespace {

std::string normalLocal(const std::string& path) {
    std::error_code ec;
    // weakly_canonical resolves the part of the path that exists and tidies the rest, so a missing
    // file still gets a comparable form. On an error only the text is normalized, without
    // following links.
    auto p = std::filesystem::weakly_canonical(path, ec);
    if (ec) return std::filesystem::path(path).lexically_normal().string();
    return p.string();
}

std::string normalCeph(std::string imageName) {
    // A snapshot reference stands for its image: "vm1@base" becomes "vm1" and then "rbd/vm1".
    if (auto at = imageName.find('@'); at != std::string::npos) imageName.resize(at);
    if (imageName.find('/') == std::string::npos) imageName = "rbd/" + imageName;
    return imageName;
}

void collectSources(const std::string& guest, const pugi::xml_node& holder, std::vector<GuestDiskRef>& out) {
    for (const auto& src : holder.children("source")) {
        GuestDiskRef ref;
        ref.guest = guest;
        // The first attribute present decides. Only a source given by `name` can be marked as
        // Ceph, and only with protocol "rbd".
        if (auto a = src.attribute("file"))
            ref.source = a.value();
        else if (auto d = src.attribute("dev"))
            ref.source = d.value();
        else if (auto n = src.attribute("name")) {
            ref.source = n.value();
            ref.ceph = std::string_view(src.attribute("protocol").value()) == "rbd";
        }
        // A source with none of these attributes adds no entry.
        if (!ref.source.empty()) out.push_back(std::move(ref));
    }
    // Backing stores nest, each holding its own source and the next level, so the recursion covers
    // the whole chain described and ends where no further level is given.
    for (const auto& backing : holder.children("backingStore")) collectSources(guest, backing, out);
}

}  // namespace

Status CheckNotOption(const std::string& value, const std::string& what) {
    if (!value.empty() && value.front() == '-') return Failf("拦截非法参数: {} 不能以 \"-\" 开头 -> '{}'", what, value);
    return {};
}

Status CheckNotGuestDisk(const DiskTools& tools, const std::string& path, bool ceph, const std::string& exceptGuest,
                         const std::string& action) {
    auto refs = tools.ListGuestDisks();
    if (!refs)
        return Failf("拒绝{}已存在的磁盘 {}: 无法读取虚拟机定义以确认它未被使用: {}", action, path,
                     refs.error().text());
    const std::string want = ceph ? normalCeph(path) : normalLocal(path);
    for (const auto& ref : *refs) {
        // Ceph names and local paths are normalized differently, so references of the other kind
        // are skipped, not compared.
        if (ref.ceph != ceph || (!exceptGuest.empty() && ref.guest == exceptGuest)) continue;
        const std::string have = ceph ? normalCeph(ref.source) : normalLocal(ref.source);
        if (have == want) return Failf("拒绝{}磁盘 {}: 它是虚拟机 {} 正在使用的磁盘", action, path, ref.guest);
    }
    return {};
}

Result<std::vector<GuestDiskRef>> ParseGuestDiskRefs(const std::string& guest, const std::string& domainXml) {
    pugi::xml_document doc;
    auto parsed = doc.load_string(domainXml.c_str());
    if (!parsed) return Failf("解析虚拟机 {} 的 XML 失败: {}", guest, parsed.description());
    std::vector<GuestDiskRef> refs;
    // pugixml returns a null node for a missing element, so a document without devices gives an
    // empty list and no error.
    for (const auto& disk : doc.child("domain").child("devices").children("disk")) collectSources(guest, disk, refs);
    return refs;
}

}  // namespace vantrel::disk
