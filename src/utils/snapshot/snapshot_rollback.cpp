// Rolling a guest back to its current snapshot.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <utility>
#include <optional>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "core/log.h"
#include "core/unique_fd.h"
#include "utils/disk/backing_chain.h"
#include "utils/disk/rbd_tool.h"
#include "utils/libvirt/error.h"
#include "utils/snapshot/guest_freeze.h"
#include "utils/snapshot/snapshot_meta.h"
#include "utils/snapshot/snapshot_naming.h"
#include "utils/snapshot/snapshot_ops.h"

namespace vantrel::snapshot {

namespace {

namespace fs = std::filesystem;

// Compares device and inode, so symbolic links, hard links and different spellings of one path
// count as the same file. If either path cannot be examined the answer is false, which makes the
// rollback refuse.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// A local disk to be put back on its state file.
struct LocalRevert {
    std::string targetDev;
    std::string active;  // replaced by the new overlay, same path
    std::string state;   // backing file of the new overlay
    std::string temp;    // the new overlay while it is made
};

// Removes a file on every way out unless kept.
class TempFile {
public:
    TempFile() = default;
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    // The source is left with an empty path, so its destructor removes nothing. A vector of these
    // moves its elements when it grows, and without the exchange that would delete files still in
    // use.
    TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    ~TempFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }
    void keep() { path_.clear(); }

private:
    std::string path_;
};

std::string randomSuffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    // The mask keeps 48 bits, which print as exactly 12 hex digits with leading zeros.
    return fmt::format("{:012x}", rng() & 0xffffffffffffULL);
}

Status checkRbdSnapshot(const SnapshotTools& tools, const VMDisk& d, const std::string& snap) {
    auto out = disk::RunRbd(tools.disks, {"snap", "ls", "--format", "json", d.CephPool + "/" + d.CephImage});
    if (!out) return Fail(out.error().wrap(fmt::format("无法读取磁盘 {} 的 Ceph 快照，拒绝回滚: ", d.TargetDev)));
    // Parsing without exceptions yields a discarded value on bad output. That is not an array, so
    // unreadable output ends in the same refusal as a missing snapshot.
    auto j = nlohmann::json::parse(*out, nullptr, false);
    if (j.is_array())
        for (const auto& s : j)
            if (s.is_object() && s.value("name", "") == snap) return {};
    return Failf("磁盘 {} ({}/{}) 没有快照 {}，拒绝回滚", d.TargetDev, d.CephPool, d.CephImage, snap);
}

}  // namespace

// Without these elements libvirt works out the chain from the image files themselves, instead of
// relying on a recorded one that the new overlays no longer match.
Result<std::string> cleanXMLBackingStore(const std::string& xml) {
    pugi::xml_document doc;
    auto r = doc.load_string(xml.c_str(), pugi::parse_default | pugi::parse_comments);
    if (!r) return Failf("XML 解析失败: {}", r.description());
    // A backingStore element goes with everything inside it.
    auto isBackingStore = [](const pugi::xml_node& n) {
        std::string name = n.name();
        const auto colon = name.find(':');
        // A namespace prefix is ignored, so "x:backingStore" matches as well.
        if (colon != std::string::npos) name = name.substr(colon + 1);
        return n.type() == pugi::node_element && name == "backingStore";
    };
    std::function<void(pugi::xml_node)> prune = [&](pugi::xml_node parent) {
        for (pugi::xml_node n = parent.first_child(); n;) {
            // The sibling is fetched first, because a removed node can no longer lead to it.
            pugi::xml_node next = n.next_sibling();
            if (isBackingStore(n))
                parent.remove_child(n);
            else
                prune(n);
            n = next;
        }
    };
    prune(doc);
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_default | pugi::format_no_declaration);
    return out.str();
}

Result<std::string> updateVMDiskPaths(virDomainPtr dom, const std::map<std::string, std::string>& updates,
                                      const std::string& tempDir) {
    const char* rawName = virDomainGetName(dom);
    const std::string name = rawName ? rawName : "";
    // The document becomes the restored guest's definition, so the secrets libvirt normally hides
    // must be in it.
    char* raw = virDomainGetXMLDesc(dom, VIR_DOMAIN_XML_SECURE);
    if (!raw) return Fail(libvirt::LastError().wrap("获取虚拟机 XML 失败: "));
    const std::string xml = libvirt::TakeText(raw);
    pugi::xml_document doc;
    if (auto r = doc.load_string(xml.c_str(), pugi::parse_default | pugi::parse_comments); !r)
        return Failf("解析虚拟机 XML 失败: {}", r.description());
    for (auto disk : doc.child("domain").child("devices").children("disk")) {
        // CD-ROM and floppy drives are file-backed too, but they take no part in the snapshot and
        // keep their source.
        if (std::string(disk.attribute("type").value()) != "file" ||
            std::string(disk.attribute("device").value()) != "disk")
            continue;
        auto it = updates.find(disk.child("target").attribute("dev").value());
        if (it == updates.end()) continue;
        auto file = disk.child("source").attribute("file");
        if (file && it->second != file.value()) file.set_value(it->second.c_str());
    }
    std::ostringstream rewritten;
    doc.save(rewritten, "  ", pugi::format_default | pugi::format_no_declaration);
    auto cleaned = cleanXMLBackingStore(rewritten.str());
    if (!cleaned) return Fail(cleaned.error());

    // A new private file (mkstemps: O_EXCL, 0600), never a fixed name.
    std::string tmpl = (fs::path(tempDir) / (name + "-rollback-XXXXXX.xml")).string();
    // mkstemps writes the chosen characters over the Xs, so it needs a writable, NUL-terminated
    // copy. The 4 passed to it is the length of ".xml", the part after the Xs.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    UniqueFd fd(::mkstemps(buf.data(), 4));
    if (!fd) return FailErrno(errno, "创建回滚描述文件失败 ({})", tmpl);
    const std::string path(buf.data());
    // Until keep() is called, each failed write below also removes the unfinished file.
    TempFile guard(path);
    const std::string& text = *cleaned;
    size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text, so the loop goes on from `done`; an interrupted
        // call is simply repeated.
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return FailErrno(errno, "写入回滚描述文件 {} 失败", path);
        }
        done += static_cast<size_t>(n);
    }
    // From here the file belongs to the caller, who has to remove it.
    guard.keep();
    return path;
}

Status RollbackVMSnapshot(const SnapshotTools& tools, const std::string& guest, const std::string& snap) {
    auto g = LookupGuest(tools.hypervisor, guest);
    if (!g) return Fail(g.error());
    virDomainPtr dom = g->dom.get();
    log::Printf("🔄 开始回滚虚拟机 {} 到最新快照: {}", guest, snap);

    // Everything is checked before the guest is touched.
    auto described = ReadSnapshot(dom, snap);
    if (!described) return Fail(described.error());
    if (!described->has_value()) return Failf("虚拟机 {} 没有快照 {}，拒绝回滚", guest, snap);
    const SnapshotXML& s = **described;
    auto current = CurrentSnapshotName(dom);
    if (!current) return Fail(current.error());
    // The rollback does not change which snapshot is current, so only the current one can be the
    // target if metadata and disks are to agree afterwards.
    if (*current != snap)
        return Failf("快照 {} 不是虚拟机 {} 的当前快照 ({})，只能回滚到当前快照", snap, guest,
                     current->empty() ? "无" : *current);
    auto disks = parseVMDisks(dom);
    if (!disks) return Fail(disks.error().wrap("解析虚拟机磁盘信息失败，拒绝回滚: "));

    std::vector<LocalRevert> locals;
    std::string memoryDir;
    for (const auto& d : *disks) {
        if (d.Type == "network") {
            if (d.CephPool.empty()) return Failf("无法识别磁盘 {} 的 Ceph 镜像，拒绝回滚", d.TargetDev);
            if (auto st = checkRbdSnapshot(tools, d, snap); !st) return Fail(st.error());
            continue;
        }
        if (d.Type != "file") continue;
        if (d.SourcePath.empty()) return Failf("磁盘 {} 没有源文件，拒绝回滚", d.TargetDev);
        // The first local disk decides where the memory image is looked for, so the order of the
        // disks matters and must match the one used when the snapshot was taken.
        if (memoryDir.empty()) memoryDir = d.SourceDir;
        auto state = s.stateFiles.find(d.TargetDev);
        if (state == s.stateFiles.end())
            return Failf("磁盘 {} 不在快照 {} 中，无法回滚，拒绝回滚", d.TargetDev, snap);
        auto chain = disk::ReadBackingChain(tools.disks, d.SourcePath);
        if (!chain) return Fail(chain.error().wrap(fmt::format("磁盘 {} 的后备链无法读取，拒绝回滚: ", d.TargetDev)));
        // The search starts at index 1, below the active file. The state file must not be the
        // active file itself, since the rename further down replaces that one and would destroy
        // the data the new overlay rests on. For a chain of web@snap-1.qcow2 over web.qcow2, a
        // state file web.qcow2 matches at i = 1.
        bool below = false;
        for (size_t i = 1; i < chain->size(); ++i)
            if (sameFile((*chain)[i], state->second)) below = true;
        if (!below)
            return Failf("磁盘 {} 的后备链中没有快照 {} 的状态文件 {}，拒绝回滚", d.TargetDev, snap, state->second);
        LocalRevert r;
        r.targetDev = d.TargetDev;
        r.active = d.SourcePath;
        r.state = state->second;
        // The temporary name lies in the active file's own directory, so the later rename stays
        // within one file system and replaces the file in a single step.
        r.temp = (fs::path(d.SourceDir) / ("." + fs::path(d.SourcePath).filename().string() + ".rollback-" +
                                           randomSuffix()))
                     .string();
        locals.push_back(std::move(r));
    }
    std::string memoryImage;
    if (!memoryDir.empty()) {
        const std::string mem = MemoryImagePath(memoryDir, guest, snap);
        struct stat st {};
        // A missing image is no error: memoryImage stays empty and the guest is booted at the end
        // instead of restored.
        if (::stat(mem.c_str(), &st) == 0) memoryImage = mem;
    }

    // Any active state (running, paused, ...) is powered off.
    if (virDomainIsActive(dom) == 1 && virDomainDestroy(dom) < 0)
        return Fail(libvirt::LastError().wrap("关闭虚拟机失败: "));

    // New overlays under temporary names first: a failure keeps every old one.
    std::vector<TempFile> made;
    // The guest is off from here on, and a failed step returns without starting it again. -F
    // states the backing format, so qemu-img does not have to guess it from the contents.
    for (const auto& r : locals) {
        std::string out;
        auto st = tools.disks.RunDiskTool(tools.disks.Programs().qemuImg,
                                          {"create", "-f", "qcow2", "-F", "qcow2", "-b", r.state, r.temp}, &out);
        // Registered before the status is checked, because a failed qemu-img may leave a partial
        // file behind. This also keeps made[i] in step with locals[i] for the loop below.
        made.emplace_back(r.temp);
        if (!st) return Fail(st.error().wrap(fmt::format("创建磁盘 {} 的新覆盖层失败: ", r.targetDev)));
        // The mode is set while the file still has its temporary name, so the active path never
        // shows an overlay with the umask's permissions.
        if (::chmod(r.temp.c_str(), 0600) != 0) return FailErrno(errno, "设置 {} 的权限失败", r.temp);
    }
    std::map<std::string, std::string> updates;
    for (size_t i = 0; i < locals.size(); ++i) {
        // This drops the old overlay and with it everything the disk wrote since the snapshot. It
        // runs only once all overlays exist, so a failed creation on a later disk cannot leave
        // earlier disks already switched.
        if (::rename(locals[i].temp.c_str(), locals[i].active.c_str()) != 0)
            return FailErrno(errno, "替换磁盘 {} 的覆盖层失败", locals[i].active);
        // The temporary name is gone after the rename, so there is nothing left to remove under
        // it.
        made[i].keep();
        updates[locals[i].targetDev] = locals[i].active;
    }
    for (const auto& d : *disks) {
        // The images are rewritten in place, which is why this comes after the power-off. That
        // each one has the snapshot was checked before.
        if (d.Type != "network") continue;
        if (auto r = disk::RunRbd(tools.disks, {"snap", "rollback", RbdSnapName(d.CephPool, d.CephImage, snap)}); !r)
            return Fail(r.error());
    }

    if (!memoryImage.empty()) {
        // The image's own definition names the state files: the guest must
        // come back on the new overlays, or it would write into them.
        auto doc = updateVMDiskPaths(dom, updates, tools.tempDir);
        if (!doc) return Fail(doc.error().wrap("生成回滚描述失败: "));
        // The description may hold the console password, so the file is removed when this block
        // ends, whether or not the restore worked.
        TempFile docFile(*doc);
        std::string out;
        // virsh's output is added to the error, since it often tells more than the status. The
        // result of the resume that follows is ignored; whether the guest thaws decides the
        // outcome.
        if (auto st = tools.virsh.Run({"restore", memoryImage, "--xml", docFile.path()}, &out); !st)
            return Fail(Error(fmt::format("{}, {}", st.error().text(), out)));
        (void)tools.virsh.Run({"resume", guest});
        // The image was taken with the file systems frozen.
        if (auto st = ThawGuest(dom, tools.thawAttempts, tools.thawInterval); !st) return Fail(st.error());
    } else {
        // Without saved memory the guest starts from its disks alone. Its own definition will do,
        // because the new overlays took over the paths of the old active files.
        if (virDomainCreate(dom) < 0) return Fail(libvirt::LastError().wrap("启动虚拟机失败: "));
    }
    log::Write("🎉 虚拟机极速回滚完成!");
    return {};
}

}  // namespace vantrel::snapshot
