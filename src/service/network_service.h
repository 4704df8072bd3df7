#pragma once
// The network service: the guests' flow entries, meters and their records.
//
// Every flow entry the agent installs is recorded in the local database
// (flow_records) as well as posted to the SDN controller; the records are
// the lasting copy from which entries are removed, re-installed and moved.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "model/network_requests.h"
#include "utils/db/database.h"
#include "utils/libvirt/connection.h"
#include "utils/network/ryu_client.h"
#include "utils/seed/cloud_init.h"

namespace vantrel::service {

class NetworkService {
public:
    // The hypervisor and the seed builder serve the reconfiguration of a
    // guest and must outlive the service. `maxAddresses`: addresses one
    // network configuration may expand to.
    NetworkService(std::shared_ptr<db::Database> db, std::shared_ptr<utils::RyuClient> ryu,
                   libvirt::Hypervisor& hypervisor, const seed::SeedBuilder& seeds, size_t maxAddresses = 4096)
        : db_(std::move(db)),
          ryu_(std::move(ryu)),
          hypervisor_(hypervisor),
          seeds_(seeds),
          maxAddresses_(maxAddresses) {}

    db::Database& db() { return *db_; }
    const std::shared_ptr<db::Database>& dbHandle() const { return db_; }
    utils::RyuClient& ryu() { return *ryu_; }

    // --- Base pipelines (network_pipeline.cpp) ---------------------------
    // Each entry is first found-or-created as a record (cookie base value,
    // KvmId 0, the label as net name), then posted to the controller. A
    // failed post is only logged ("    -> [提示] 实时推送失败 (等待 Python
    // 脚本自愈): <cause>"): the record is the lasting copy. A database error
    // stops at once and is returned. Running them again inserts nothing new.

    // "Flow-Out" (DPID 1): tagged traffic from the patch port (in_port 10,
    // VLAN 233) loses its tag and goes to normal forwarding; untagged
    // traffic from it is dropped; everything else is forwarded normally.
    Status InitBasePipelineForDpid1();
    // "Ovs-Br": table 60 forwards everything normally. The entry is for
    // DPID 2 whatever `dpid` is; `dpid` only appears in the log.
    Status InitBasePipelineForDpid2(uint64_t dpid);
    // An uplink bridge just created with datapath id `dpid`: the same three
    // entries as "Flow-Out", labelled "<bridge>-to-Obr" / "system-default".
    // Its patch port toward "Ovs-Br" is requested with number `dpid`, so the
    // two patch-port entries match in_port `dpid`.
    Status InitOvsBridgeFlows(uint64_t dpid, const std::string& bridgeName);

    // --- Per-guest flows (network_flows.cpp) -----------------------------

    // Installs the seven entries of every address in `ips` (in order) for
    // the NIC `netName` ("<vm>-<dpid>.<index>") with MAC `mac` and uplink
    // selector `dpid`, each posted and then recorded. Stops at the first
    // failure; what was installed before stays. Errors: the guest-number
    // error of the name; "获取 in_port 失败: <cause>" (port or bridge
    // lookup); the controller's error; the database's error (the entry whose
    // record could not be written is taken back out of the switch). An address
    // that is not a dotted IPv4 address, an empty MAC or a selector that is
    // no OpenFlow port number is refused before anything is sent.
    Status AddVmNetworkFlows(const std::string& netName, const std::string& mac, const std::vector<std::string>& ips,
                             uint64_t dpid);

    // Every NIC of `config`, in ascending key order (index from 0), with its
    // addresses stripped of any "/prefix". The first failure ends it with
    // "为网卡 <nic> 下发流表失败: <cause>".
    Status SetupVmNetworkFlows(const std::string& vmName, const model::NetworkConfig& config);

    // Removes every entry of guest `kvmId` on switch `dpid` (cookie-exact
    // delete over all tables), then its records there. When the controller
    // fails the records stay and the error is "删除交换机流表失败: <cause>";
    // a database failure: "清理数据库流表备份失败: <cause>".
    Status DeleteVmNetworkFlows(uint64_t dpid, int64_t kvmId);

    // Reconfigures guest `req.VmName` (network_confignet.cpp): the ranges of
    // the configuration expanded, the guest network script rendered and put
    // into the guest's seed ISO, run in the guest through its guest agent
    // when the guest is running, then every entry and record of the guest
    // replaced by the entries of the new configuration (its QoS entries
    // included, which are not re-created). A guest that does not take the
    // script live keeps its entries: "配置已落盘，但虚拟机未响应热更新，需重启生效".
    // Input the installation would refuse is refused before anything
    // changes. Other errors: the lookup's error, the script's error,
    // "持久化配置失败: <cause>", "重新生成流表失败：<cause>".
    Status UpdateVmNetwork(const model::ConfigIpsReq& req);

private:
    struct BaseEntry;
    Status installBase(const std::vector<BaseEntry>& entries, const std::string& switchName, bool guestSwitch,
                       uint64_t loggedDpid);

    std::shared_ptr<db::Database> db_;
    std::shared_ptr<utils::RyuClient> ryu_;
    libvirt::Hypervisor& hypervisor_;
    const seed::SeedBuilder& seeds_;
    size_t maxAddresses_;
};

}  // namespace vantrel::service
