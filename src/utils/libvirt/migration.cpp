/*
 * Wraps the libvirt calls that move a guest to a peer host, either as one live migration call or
 * by defining and starting the guest's document there. MigrateToPeer packs a LiveMigration into a
 * typed parameter list and hands that to libvirt. Both peer lookups go through stateOf, which
 * separates an absent domain from a failed query. Failures are read with LastError right after the
 * failing call, because libvirt keeps one last error per thread and later calls replace it.
 */
#include "utils/libvirt/migration.h"

#include <libvirt/virterror.h>

#include "core/log.h"
#include "utils/libvirt/error.h"

namespace vantrel::libvirt {
namespace {

// The typed parameter list of one migration call, freed on every path.
class MigrationParams {
public:
    ~MigrationParams() { virTypedParamsFree(params_, count_); }
    Status addULong(const char* name, unsigned long long v) {
        // libvirt grows the array itself and updates pointer, count and capacity through these
        // addresses, so the three fields must start at null and zero and be changed nowhere else.
        return check(virTypedParamsAddULLong(&params_, &count_, &max_, name, v));
    }
    Status addString(const char* name, const std::string& v) {
        return check(virTypedParamsAddString(&params_, &count_, &max_, name, v.c_str()));
    }
    virTypedParameterPtr get() const { return params_; }
    int count() const { return count_; }

private:
    static Status check(int rc) {
        if (rc < 0) return Fail(LastError());
        return {};
    }
    virTypedParameterPtr params_ = nullptr;
    int count_ = 0;
    int max_ = 0;
};

// Takes ownership of the looked-up handle, null included. An empty optional means the domain does
// not exist, while an error means the peer could not tell.
Result<std::optional<int>> stateOf(virDomainPtr raw) {
    Domain dom(raw);
    if (!dom) {
        Error e = LastError();
        if (e.kind() == ErrorKind::NotFound) return std::optional<int>{};
        return Fail(std::move(e));
    }
    auto st = DomainState(dom.get());
    if (!st) return Fail(st.error());
    return std::optional<int>{*st};
}

}  // namespace

Status MigrateToPeer(virDomainPtr dom, virConnectPtr peer, const LiveMigration& m) {
    MigrationParams params;
    if (auto st = params.addULong(VIR_MIGRATE_PARAM_BANDWIDTH, m.bandwidthMiB); !st) return st;
    if (auto st = params.addString(VIR_MIGRATE_PARAM_URI, m.uri); !st) return st;
    if (!m.listenAddress.empty()) {
        if (auto st = params.addString(VIR_MIGRATE_PARAM_LISTEN_ADDRESS, m.listenAddress); !st) return st;
    }
    // m.disks is read only when destXml is set. Each target becomes its own entry under the same
    // parameter name, so vda and vdb give two entries.
    if (m.destXml) {
        if (auto st = params.addString(VIR_MIGRATE_PARAM_DEST_XML, *m.destXml); !st) return st;
        for (const auto& target : m.disks)
            if (auto st = params.addString(VIR_MIGRATE_PARAM_MIGRATE_DISKS, target); !st) return st;
    }
    Domain moved(virDomainMigrate3(dom, peer, params.get(), static_cast<unsigned>(params.count()), m.flags));
    if (!moved) return Fail(LastError());
    // Freed explicitly so that a failure can be logged. The guest has already moved by now, so the
    // result stays a success.
    if (moved.free() < 0) log::Printf("⚠️ 释放目标端虚拟机句柄失败: {}", LastError().text());
    return {};
}

AbortResult AbortDomainJob(virDomainPtr dom) {
    if (virDomainAbortJob(dom) == 0) return {AbortOutcome::Aborted, {}};
    if (virGetLastErrorCode() == VIR_ERR_OPERATION_INVALID) return {AbortOutcome::NoJob, {}};
    return {AbortOutcome::Failed, LastError().text()};
}

Result<std::string> MigratableXml(virDomainPtr dom) {
    char* xml = virDomainGetXMLDesc(dom, VIR_DOMAIN_XML_MIGRATABLE | VIR_DOMAIN_XML_SECURE);
    if (!xml) return Fail(LastError());
    return TakeText(xml);
}

Result<std::string> DomainUuid(virDomainPtr dom) {
    char buf[VIR_UUID_STRING_BUFLEN] = {};
    if (virDomainGetUUIDString(dom, buf) < 0) return Fail(LastError());
    return std::string(buf);
}

Result<int> DomainState(virDomainPtr dom) {
    int state = 0;
    int reason = 0;
    if (virDomainGetState(dom, &state, &reason, 0) < 0) return Fail(LastError());
    return state;
}

Result<std::optional<int>> PeerDomainStateByUuid(virConnectPtr peer, const std::string& uuid) {
    return stateOf(virDomainLookupByUUIDString(peer, uuid.c_str()));
}

Result<std::optional<int>> PeerDomainStateByName(virConnectPtr peer, const std::string& name) {
    return stateOf(virDomainLookupByName(peer, name.c_str()));
}

Status DefineAndStartOnPeer(virConnectPtr peer, const std::string& xml) {
    Domain dom(virDomainDefineXML(peer, xml.c_str()));
    if (!dom) return Failf("冷迁移目标端注册失败: {}", LastError().text());
    if (virDomainCreate(dom.get()) < 0) {
        // Saved before the undefine, whose own error would otherwise replace the reason the start
        // failed.
        Error cause = LastError();
        if (virDomainUndefine(dom.get()) < 0)
            log::Printf("⚠️ 目标端启动失败后删除定义也失败: {}", LastError().text());
        return Failf("冷迁移目标端启动失败: {}", cause.text());
    }
    return {};
}

}  // namespace vantrel::libvirt
