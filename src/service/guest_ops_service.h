#pragma once
// Operations that change what runs inside an existing guest: the root
// password (live and in the seed).
//
// Each claims the guest (GuestClaims) for as long as it runs; a guest that
// another operation holds is refused at once.

#include <chrono>
#include <string>

#include "core/error.h"
#include "model/guest_ops_requests.h"
#include "service/guest_claims.h"
#include "utils/libvirt/connection.h"
#include "utils/seed/cloud_init.h"

namespace vantrel::service {

class GuestOpsService {
public:
    struct Dependencies {
        libvirt::Hypervisor& hypervisor;  // the local hypervisor
        const seed::SeedBuilder& seeds;   // the guests' seeds
        GuestClaims& claims;              // one operation per guest
        // How long a guest's agent has to answer a live password change.
        std::chrono::seconds agentTimeout = std::chrono::seconds(30);
    };

    explicit GuestOpsService(Dependencies deps) : deps_(deps) {}

    // The password is checked first (seed::CheckPassword): a refused one
    // changes neither the guest nor its seed. Then the guest is looked up
    // (the lookup's error unchanged); a running guest gets root's password
    // through its guest agent ("修改密码失败 (请检查虚拟机内是否安装并运行了
    // qemu-guest-agent): %v", the seed then unchanged); then the seed is
    // refreshed (SeedBuilder::ReSpawnPass, its error unchanged).
    Status ChangeVmPasswd(const model::ChangeVmPassReq& req);

    // The seed refresh (SeedBuilder::ReSpawnPass).
    Status ReSpawnPass(const std::string& name, const std::string& password);

private:
    Dependencies deps_;
};

}  // namespace vantrel::service
