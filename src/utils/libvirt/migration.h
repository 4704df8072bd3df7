#pragma once
// The hypervisor's side of moving a guest to a peer host: the live
// migration call and its abort, and what the workflow asks of the peer's
// hypervisor (does it know the guest, does it run it, define and start).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "utils/libvirt/handles.h"

namespace vantrel::libvirt {

// Live, persistent on the peer, undefined here (1 | 8 | 16).
inline constexpr unsigned kMigrateLiveFlags = VIR_MIGRATE_LIVE | VIR_MIGRATE_PERSIST_DEST | VIR_MIGRATE_UNDEFINE_SOURCE;

struct LiveMigration {
    unsigned flags = kMigrateLiveFlags;  // plus VIR_MIGRATE_NON_SHARED_DISK with local disks
    uint64_t bandwidthMiB = 0;           // MiB per second
    std::string uri;                     // "tcp://<peer host>"
    // The address the peer listens on for the guest's memory and disks
    // (the one this host reaches it at); empty: the peer's default.
    std::string listenAddress;
    // Only with local disks: the peer's domain document and the targets
    // (vda, ...) whose contents are copied.
    std::optional<std::string> destXml;
    std::vector<std::string> disks;
};

// Runs the migration of `dom` to the peer connection, this process
// coordinating both ends. The peer's domain handle is released (a failure
// there is only logged). Failure: the hypervisor's error.
Status MigrateToPeer(virDomainPtr dom, virConnectPtr peer, const LiveMigration& m);

enum class AbortOutcome { Aborted, NoJob, Failed };
struct AbortResult {
    AbortOutcome outcome = AbortOutcome::Aborted;
    std::string error;  // the hypervisor's text when Failed
};
// Asks the hypervisor to abort the domain's current job; NoJob when none
// runs (the hypervisor's operation-invalid error).
AbortResult AbortDomainJob(virDomainPtr dom);

// The definition in its migratable form, secure data (the console password)
// included: never log it.
Result<std::string> MigratableXml(virDomainPtr dom);

Result<std::string> DomainUuid(virDomainPtr dom);
// virDomainState of the domain.
Result<int> DomainState(virDomainPtr dom);

// What the peer's hypervisor has under the guest's name or UUID: nothing
// (nullopt), or the state of that domain (virDomainState). A lookup that
// fails for another reason than a missing domain is an error.
Result<std::optional<int>> PeerDomainStateByUuid(virConnectPtr peer, const std::string& uuid);
Result<std::optional<int>> PeerDomainStateByName(virConnectPtr peer, const std::string& name);

// Defines `xml` on the peer and starts it; a start failure undefines it
// again. Failures: "冷迁移目标端注册失败: <cause>", "冷迁移目标端启动失败: <cause>".
Status DefineAndStartOnPeer(virConnectPtr peer, const std::string& xml);

}  // namespace vantrel::libvirt
