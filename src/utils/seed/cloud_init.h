#pragma once
// The cloud-init NoCloud seed of a guest: <guest dir>/<guest>/config with
// meta-data, user-data (0600: it holds the root password), network-config
// (cloud-init's own networking off) and Cloud-Init.iso (volume id "cidata",
// 0600 too) built from them with genisoimage.
//
// Every file is written, and the image built, in a private (0700) directory
// inside the seed directory and then moved into place, so that nothing
// holding the password is ever readable by others, not even for a moment.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "model/network_requests.h"

namespace vantrel::seed {

struct SeedOptions {
    std::string guestDir = "/image/kvm";  // seed directory: <guestDir>/<guest>/config
    std::string genisoimage = "genisoimage";
    std::chrono::seconds timeout = std::chrono::minutes(5);
};

// Set once at start-up; the seed operations read the current value.
void InitSeedOptions(const SeedOptions& options);
SeedOptions CurrentSeedOptions();

// What the seed of a new guest is made from (the creation request's guest
// name, host name, root password, SSH port and network configuration).
struct SeedRequest {
    std::string VmName;
    std::string HostName;
    std::string Password;
    uint64_t SshPort = 0;
    model::NetworkConfig Network;
};

// The seed directory of a guest. A name that could leave the guest
// directory ("", ".", "..", "/" inside, a leading "-") is refused.
Result<std::string> SeedDirFor(const std::string& vmName);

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

// Writes the seed files and builds the ISO; returns the ISO's path.
// Errors: "生成网络脚本失败: %v", "无法创建 config 目录 %s: %v",
// "写入 meta-data 失败: %v", "渲染 user-data 模板失败: %v",
// "写入 user-data 失败: %v", "写入 network-config 失败: %v",
// "生成 Cloud-init ISO 失败: %v, 输出: %s" (the image's own steps: without the
// output). Files written before a failure stay.
Result<std::string> CreateCloudInitIso(const SeedRequest& req);

// Puts `scriptBase64` in place of the script inside every
// "echo '<base64>' | base64 -d > /tmp/set_network.sh" of the seed's
// user-data (a seed without one is logged and kept as it is), writes it back
// (0600) and rebuilds <seedDir>/Cloud-Init.iso; an image already there is
// rewritten in place (the same file a running guest holds open). Errors:
// "读取 user-data 文件失败: %v", "覆盖写入 user-data 文件失败: %v",
// "打包 ISO 失败: %v, 输出日志: %s"; a script that is not Base64 is refused.
Status RebuildCloudInitISO(const std::string& seedDir, const std::string& scriptBase64);

// True when `text` is non-empty standard Base64 (letters, digits, "+", "/", "=").
bool IsBase64Text(const std::string& text);

}  // namespace vantrel::seed
