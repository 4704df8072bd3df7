#pragma once
// The cloud-init NoCloud seed of a guest: its seed directory (GuestLayout)
// with meta-data, user-data (0600: it holds the root password),
// network-config (cloud-init's own networking off) and Cloud-Init.iso
// (volume id "cidata", 0600 too) built from them with genisoimage.
//
// Every file is written, and the image built, in a private (0700) directory
// inside the seed directory and then moved into place, so that nothing
// holding the password is ever readable by others, not even for a moment.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/process.h"
#include "model/network_requests.h"
#include "utils/guest/guest_layout.h"
#include "utils/seed/seed_locks.h"

namespace vantrel::seed {

struct SeedOptions {
    std::string genisoimage = "genisoimage";
    std::chrono::seconds timeout = std::chrono::minutes(5);  // one genisoimage run
    size_t outputLimit = kDefaultOutputLimit;                // bytes of its output kept
};

// What the seed of a new guest is made from (the creation request's guest
// name, host name, root password, SSH port and network configuration).
struct SeedRequest {
    std::string VmName;
    std::string HostName;
    std::string Password;
    uint64_t SshPort = 0;
    model::NetworkConfig Network;
};

// The exact file contents.
inline constexpr const char* kNetworkConfig = "version: 1\nconfig: disabled\n";
// meta-data; a host name with a line break, another control character or
// bytes that are not UTF-8 is refused.
Result<std::string> RenderMetaData(const std::string& hostName);
// user-data for the password, the Base64 network script and the SSH port; a
// password with a line break, another control character or bytes that are
// not UTF-8 is refused.
Result<std::string> RenderUserData(const std::string& password, const std::string& networkScriptBase64,
                                   uint64_t sshPort);

// Builds and rebuilds guests' seeds in the seed directories of a layout,
// with genisoimage as configured.
class SeedBuilder {
public:
    // The layout must outlive the builder.
    explicit SeedBuilder(const guest::GuestLayout& layout, SeedOptions options = {});

    const guest::GuestLayout& Layout() const { return layout_; }
    const SeedOptions& Options() const { return options_; }

    // Writes the seed files into the guest's seed directory (made when
    // missing) and builds the ISO; returns the ISO's path. A guest name the
    // layout refuses fails with its error. Errors: "生成网络脚本失败: %v",
    // "无法创建 config 目录 %s: %v", "写入 meta-data 失败: %v",
    // "渲染 user-data 模板失败: %v", "写入 user-data 失败: %v",
    // "写入 network-config 失败: %v", "生成 Cloud-init ISO 失败: %v, 输出: %s"
    // (the image's own steps: without the output). Files written before a
    // failure stay.
    Result<std::string> CreateCloudInitIso(const SeedRequest& req) const;

    // Puts `scriptBase64` in place of the script inside every
    // "echo '<base64>' | base64 -d > /tmp/set_network.sh" of the seed's
    // user-data (a seed without one is logged and kept as it is), writes it
    // back (0600) and rebuilds <seedDir>/Cloud-Init.iso; an image already
    // there is rewritten in place (the same file a running guest holds
    // open). Errors: "读取 user-data 文件失败: %v", "覆盖写入 user-data 文件失败: %v",
    // "打包 ISO 失败: %v, 输出日志: %s"; a script that is not Base64 is refused.
    Status RebuildCloudInitISO(const std::string& seedDir, const std::string& scriptBase64) const;

    // Refreshes guest `name`'s seed with a new root password: the root line
    // of user-data (CheckPassword first; the password taken byte for byte),
    // a new instance id "<name>-<8 hex digits>" in meta-data (skipped when
    // meta-data cannot be read) and the image rebuilt from them. The new
    // files and the image are made in a private directory inside the seed
    // directory and only put in place once the image exists: a failure
    // leaves the seed as it was. Errors: "读取原 user-data 失败: %v",
    // "覆盖写入 user-data 失败: %v", "写入 meta-data 失败: %v",
    // "重新生成 cloud-init iso 失败: %v, 输出: %s". No error text carries the
    // password.
    Status ReSpawnPass(const std::string& name, const std::string& password) const;

private:
    const guest::GuestLayout& layout_;
    SeedOptions options_;
    // Seed edits of one guest run one at a time (rebuild and refresh alike).
    std::shared_ptr<SeedLocks> locks_ = std::make_shared<SeedLocks>();
};

// True when `text` is non-empty standard Base64 (letters, digits, "+", "/", "=").
bool IsBase64Text(const std::string& text);

}  // namespace vantrel::seed
