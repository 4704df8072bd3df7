#include "core/log.h"
#include "core/shutdown_gate.h"
#include "model/flow.h"
#include "service/network_service.h"

#include "utils/libvirt/lookup.h"
#include "utils/network/flow_input.h"
#include "utils/network/flow_records.h"
#include "utils/network/pending_nics.h"
#include "utils/seed/cloud_init.h"
#include "utils/seed/guest_agent_apply.h"
#include "utils/seed/ip_range.h"
#include "utils/seed/network_script.h"
#include "utils/text/base64.h"

namespace vantrel::service {

namespace {

bool isRunning(virDomainPtr dom) {
    int state = 0, reason = 0;
    return virDomainGetState(dom, &state, &reason, 0) == 0 && state == VIR_DOMAIN_RUNNING;
}

}  // namespace

Status NetworkService::UpdateVmNetwork(const model::ConfigIpsReq& req) {
    const std::string& vm = req.VmName;
    // The guest's entries and records are found by its number. A name that
    // carries a number without being that number's own name ("kvm7-typo",
    // "kvm07") would wipe and re-key another guest's: refused before
    // anything changes.
    if (libvirt::GetKvmIdFromName(vm))
        if (auto own = libvirt::OwnKvmId(vm); !own) return Fail(own.error().text(), ErrorKind::Invalid);
    auto ref = libvirt::GetDomPtr(hypervisor_, vm);
    if (!ref) return Fail(ref.error());

    model::NetworkConfig config = req.NetConfig;
    if (auto st = seed::CheckAddressBudget(config, maxAddresses_); !st) return Fail(st.error());
    // A range that does not expand stays as it was and is refused by the
    // checks below.
    if (auto st = seed::NormalizeNetworkConfig(config); !st) log::Printf("⚠️ [{}] {}", vm, st.error().text());

    auto script = seed::RenderNetworkScript(config);
    if (!script) return Fail(script.error());
    // The old entries are removed before the new ones are installed: input
    // the installation would refuse is refused now, before the seed or the
    // guest changes and before the guest loses its working entries.
    for (const auto& [key, nic] : config.Interfaces)
        if (auto st = utils::CheckNicFlowInput(nic.Mac, utils::NicFlowAddresses(nic), nic.Dpid); !st)
            return Fail(st.error().wrap(fmt::format("网卡 {} 配置无效: ", key)));
    const std::string scriptB64 = text::Base64Encode(*script);

    auto seedDir = seeds_.Layout().SeedDir(vm);
    if (!seedDir) return Fail(seedDir.error().wrap("持久化配置失败: "));
    if (auto st = seeds_.RebuildCloudInitISO(*seedDir, scriptB64); !st)
        return Fail(st.error().wrap("持久化配置失败: "));
    log::Printf("为虚拟机生成的新的网络配置脚本为：\n{}", *script);

    if (isRunning(ref->dom.get())) {
        if (auto st = seed::HotApplyScriptViaQGA(ref->dom.get(), scriptB64); !st) {
            log::Printf("⚠️ [{}] 配置已持久化，但热生效失败: {}", vm, st.error().text());
            return Fail("配置已落盘，但虚拟机未响应热更新，需重启生效");
        }
        log::Printf("✅ [{}] 网络热更新且持久化完美完成！", vm);
    } else {
        log::Printf("ℹ️ [{}] 处于关机状态，新配置已写入镜像，下次开机自动生效", vm);
    }
    ref = {};

    // A name without a guest number has no entries of its own: KvmId 0
    // belongs to the base pipelines, whose records must survive, so nothing
    // is removed then (installing entries for such a name fails below).
    if (auto kvmId = libvirt::OwnKvmId(vm); kvmId) {
        // The switch's entries and their records go in one step.
        auto pass = ProcessShutdownGate().Enter();
        if (!pass) return Fail("服务正在关闭，未重新下发流表", ErrorKind::Unavailable);
        if (auto cookie = model::CookieForKvmId(*kvmId); cookie) {
            const nlohmann::json payload = {{"cookie", *cookie},
                                            {"cookie_mask", model::kExactCookieMask},
                                            {"dpid", model::kGuestSwitchDpid},
                                            {"table_id", model::kAllTables}};
            if (auto st = ryu_->SendFlowToRyu("/delete", payload); !st)
                log::Printf("⚠️ 批量删除交换机 {} 上的 Cookie [{}] 流表失败: {}",
                            model::kGuestSwitchDpid, *cookie, st.error().text());
            else
                log::Printf("✅ 交换机 {} 上的相关底层流表已被 Cookie 一键清空", model::kGuestSwitchDpid);
        }
        if (auto n = utils::DeleteFlowRecordsByKvmId(*db_, static_cast<uint64_t>(*kvmId)); !n)
            log::Printf("⚠️ 数据库历史流表记录清理失败: {}", n.error().text());
        else
            log::Printf("✅ 虚拟机 [{}] 的数据库记录已彻底擦除", vm);
        // The new configuration's entries replace those of NICs that wait
        // for their port too.
        if (auto st = utils::DeletePendingNicsOfGuest(*db_, static_cast<uint64_t>(*kvmId)); !st)
            log::Printf("⚠️ 清除虚拟机 [{}] 待下发网卡流表失败: {}", vm, st.error().text());
        forgetCutOffWhenGone(static_cast<uint64_t>(*kvmId));
    }

    log::Printf(">>> 开始为虚拟机 [{}] 重新下发最新流表...", vm);
    if (auto st = SetupVmNetworkFlows(vm, config); !st) return Fail(st.error().wrap("重新生成流表失败："));
    log::Printf("✅ 虚拟机 [{}] 网络状态机已重置，流表更新完毕！", vm);
    return {};
}

}  // namespace vantrel::service
