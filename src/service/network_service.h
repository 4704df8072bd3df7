#pragma once
// The network service: the guests' flow entries, meters and their records.
//
// Every flow entry the agent installs is recorded in the local database
// (flow_records) as well as posted to the SDN controller; the records are
// the lasting copy from which entries are removed, re-installed and moved.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "model/meter_requests.h"
#include "model/migrated_flows.h"
#include "model/network_requests.h"
#include "model/records.h"
#include "utils/db/database.h"
#include "utils/libvirt/connection.h"
#include "utils/network/imported_flows.h"
#include "utils/network/ryu_client.h"
#include "utils/seed/cloud_init.h"

namespace vantrel::service {

// Bounds of the waits of the meter and NIC operations.
struct NetOpsOptions {
    // How long a meter change may take to show in the switch's meter
    // configuration (the controller's 200 does not mean the switch took it).
    std::chrono::milliseconds meterWait = std::chrono::seconds(3);
    // How long a hot-added NIC's tap may take to show on "Ovs-Br", and the
    // NIC in the running guest (before its network script runs there).
    std::chrono::milliseconds nicPortWait = std::chrono::seconds(10);
    // How long a running guest may take to let a detached NIC go.
    std::chrono::milliseconds nicDetachWait = std::chrono::seconds(20);
    std::chrono::milliseconds pollInterval = std::chrono::milliseconds(100);
};

class NetworkService {
public:
    // The hypervisor and the seed builder serve the reconfiguration of a
    // guest and must outlive the service. `maxAddresses`: addresses one
    // network configuration may expand to.
    NetworkService(std::shared_ptr<db::Database> db, std::shared_ptr<utils::RyuClient> ryu,
                   libvirt::Hypervisor& hypervisor, const seed::SeedBuilder& seeds, size_t maxAddresses = 4096,
                   NetOpsOptions netOps = {})
        : db_(std::move(db)),
          ryu_(std::move(ryu)),
          hypervisor_(hypervisor),
          seeds_(seeds),
          maxAddresses_(maxAddresses),
          netOps_(netOps) {}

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

    // The same for a guest that leaves this host (deleted, or moved to
    // another one), whose records must not outlive it as something to
    // restore: when the controller cannot remove the entries now, the
    // records are marked to withdraw instead (never installed again; the
    // reconciliation of the switch removes the entries once the controller
    // answers, then the records), and the log says how many are left.
    // `pending` is then that number (0 when there were no records) and
    // `cause` the controller's error ("删除交换机流表失败: <cause>"). The
    // guest's NICs that wait for their port are forgotten. Errors: the
    // cookie's, "清理数据库流表备份失败: <cause>", "标记待撤除流表失败: <cause>".
    struct Withdrawal {
        int64_t pending = 0;
        std::string cause;
    };
    Result<Withdrawal> WithdrawVmNetworkFlows(uint64_t dpid, int64_t kvmId);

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

    // --- Meters (network_meters.cpp) --------------------------------------
    // A meter is a drop band of `Rate` kbit/s and `BurstSize` on switch
    // `DPID`, recorded in the meter records; its id is unique on the host.

    // Refuses an id that has a record, or that the switch already holds
    // without one, before the switch is touched; then adds it and waits
    // until the switch's meter configuration shows it (the controller's 200
    // alone does not tell). When the record cannot be written, the meter this
    // call made is taken back out. Errors: "Meter ID 无效 ...",
    // "OVS 下发新增 Meter 失败: <cause>", "数据库插入 Meter 失败 (可能 MeterID
    // 已存在): <cause>".
    Status AddMeterConfig(const model::AddMeterRequest& req);
    // Changes rate and burst of a recorded meter on its own switch, waits
    // until the switch shows them, then updates the record. No record:
    // "未找到 MeterID=<id> 的记录，更新失败" before the switch is touched.
    Status UpdateMeterConfig(const model::AddMeterRequest& req);
    // Deletes the meter from its switch, the QoS records of the entries
    // the switch drops with it, and its record.
    Status DeleteMeterConfig(uint32_t meterId);
    // Every meter record, newest first.
    Result<std::vector<model::MeterFlowRecord>> ListMeterConfigs();

    // --- QoS entries (network_qos.cpp) -------------------------------------
    // Puts meter `meterId` (recorded on `dpid`) on the NIC `netName` for
    // `direction` "upload" (matched by the NIC's port) or "download"
    // (matched by its MAC, lower-cased): table 60, priority 200, the guest's
    // cookie. A second add for the same NIC and direction replaces the entry
    // and its record follows.
    Status AddVmQosFlow(uint64_t dpid, uint32_t meterId, const std::string& direction, const std::string& netName,
                        const std::string& mac);
    // Removes the QoS entry of the NIC and direction that has a record.
    Status DeleteVmQosFlow(uint64_t dpid, const std::string& netName, const std::string& mac,
                           const std::string& direction);

    // --- NIC hot-add and hot-remove (network_nics.cpp) ---------------------
    // `req` is the guest's whole target configuration. Adding attaches every
    // NIC whose MAC the guest lacks (index after the highest in use),
    // installs its entries, re-renders the guest script into the seed and
    // runs it through the guest agent when the guest runs. A shut-off
    // guest's new NIC has no port yet: what its entries are built from is
    // kept, and InstallPendingNicFlows installs them once the port shows. Removing detaches
    // every NIC whose MAC the configuration lacks, with its entries and
    // records (its return-path entries only, never another NIC's), then the
    // same script work. A NIC whose flows failed, that could not be detached
    // or that the running guest still holds after the wait ends the call
    // with an error naming it, after the remaining steps ran.
    Status AddNicAndApplyNetwork(const model::ConfigIpsReq& req);
    Status RemoveNicAndApplyNetwork(const model::ConfigIpsReq& req);

    // Installs the entries of every NIC that waits for its port and has one
    // on "Ovs-Br" now, as AddVmNetworkFlows does, and forgets it. A NIC
    // whose guest is gone or no longer has it (same name and MAC) is
    // forgotten without entries. Failures are logged (once per NIC and
    // cause) and tried again at the next call. Cheap when nothing waits.
    void InstallPendingNicFlows();

    // --- Cut-off, restore, migrated flows (network_cutoff.cpp) ------------
    // `kvmName` must be its guest number's own name ("kvm<n>", n not 0): any
    // other name is refused before anything changes (a name without a
    // number would reach number 0, the base pipelines' records).

    // Removes every entry of the guest from each switch it has records on
    // (cookie-exact delete over all tables); the records stay. Every switch
    // is tried; when the controller failed any: "断网未完成，以下交换机上的流表
    // 未能清空: 交换机 <dpid>: <cause>; ...". A guest without records succeeds.
    // Database failure: "断网失败，查询流表 DPID 失败: <cause>".
    Status DisconnectVmNetwork(const std::string& kvmName);
    // Posts every recorded entry of the guest again, as recorded, when the
    // guest is defined on this host ("网络恢复失败：虚拟机 <name> 未在本机定义"
    // otherwise; records marked to withdraw are a gone guest's and never
    // posted). A record whose texts do not parse is logged and skipped. Every record is tried;
    // when the controller failed any: "网络恢复未完成：<n>/<total> 条流表重新
    // 下发失败 (记录 ID: ...)，首个错误: <cause>". No records: "网络恢复失败：
    // 未在数据库中找到该虚拟机的历史流表记录"; database failure: "网络恢复失败，
    // 读取数据库流表失败: <cause>".
    Status ReconnectVmNetwork(const std::string& kvmName);
    // Installs and records another host's records of one guest. The whole
    // body is checked first (every KvmId the same and not 0, every cookie
    // that guest's, every text parsable, every time stamp readable; the
    // guest "kvm<KvmId>" defined here and every entry one the agent makes
    // for its NICs, see utils/network/imported_flows.h) and every net name
    // resolved to its port on this host's switch before anything is
    // installed; "in_port" is corrected to this host's number.
    // Records are found-or-created under this host's own ids, so a body
    // sent again changes nothing. A failed post or store takes back the
    // entries this call added (entries that were recorded before stay).
    // Errors: the check's text, "第 1 条流表记录的虚拟机 <name> 未在本机定义",
    // "获取网卡 [<net>] 的新 OVS 端口失败: <cause>",
    // "解析 MatchJSON 失败: <cause>", "解析 Instructions 失败: <cause>",
    // "向对端 Ryu 下发流表失败: <cause>", "流表存入目标机 SQLite 失败: <cause>".
    Status ProcessMigratedFlows(const std::vector<model::MigratedFlowRecord>& flows);

private:
    // Once guest `kvmId` has no records left, a cut-off mark of its number
    // goes too (a later guest of that number starts connected).
    void forgetCutOffWhenGone(uint64_t kvmId);

    // DeleteVmNetworkFlows, or with `withdraw` WithdrawVmNetworkFlows.
    Result<Withdrawal> removeGuestFlows(uint64_t dpid, int64_t kvmId, bool withdraw);
    // Whether guest `kvmName` ("kvm<n>") is defined on this host.
    Result<bool> guestDefined(const std::string& kvmName);
    // What the import check needs to know of guest "kvm<kvmId>" on this host.
    Result<utils::ImportingGuest> importingGuest(uint64_t kvmId);

    struct BaseEntry;
    Status installBase(const std::vector<BaseEntry>& entries, const std::string& switchName, bool guestSwitch,
                       uint64_t loggedDpid);

    std::shared_ptr<db::Database> db_;
    std::shared_ptr<utils::RyuClient> ryu_;
    libvirt::Hypervisor& hypervisor_;
    const seed::SeedBuilder& seeds_;
    size_t maxAddresses_;
    NetOpsOptions netOps_;
    // Causes already logged for NICs that wait for their port.
    std::mutex pendingMutex_;
    std::map<std::string, std::string> pendingLogged_;
};

}  // namespace vantrel::service
