#pragma once
// Attaching and detaching a guest's data disks (local qcow2 files and Ceph
// RBD images) and setting a disk's I/O limits.
//
// Every change goes into the persistent definition and, while the guest
// runs, into the live guest too. The callers make the checks that need the
// host's view (storage roots, files and images other guests use); these
// operations select disks by whole name (vmxml::FindDiskByName) and never
// report a live detach before the device has left the guest.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "model/vm_disk_requests.h"
#include "utils/libvirt/handles.h"
#include "utils/vmxml/disk_fragments.h"

namespace vantrel::libvirt {

// How long a live detach waits for the guest to let the device go.
inline constexpr std::chrono::seconds kDetachWait{30};

// Attaches the qcow2 file at `path` as the next free virtio disk. Failures:
// "找不到虚拟机: %v", "获取虚拟机XML描述失败: %v", "计算可用盘符失败: %v",
// "挂载磁盘失败: %v".
Status AttachLocalDiskToVm(const Connection& conn, const std::string& name, const std::string& path);

// Attaches the RBD image `rbdName` as the next free virtio disk. Failures:
// "找不到虚拟机: %v", "获取虚拟机XML描述失败: %v", the device-name error,
// "获取虚拟机状态失败: %v", "挂载 Ceph 磁盘失败: %v".
Status AttachCephDiskToVm(const Connection& conn, const std::string& name, const std::string& secretUuid,
                          const std::string& rbdName, const std::vector<std::string>& monitors);

// Detaches the disk that `diskName` selects (whole path or file name).
// Failures: the lookup's error, the selection's, libvirt's, and
// "卸载磁盘超时: 设备 %s 仍在虚拟机 %s 中" when a running guest still holds
// the device after `wait`.
Status DetachLocalDiskByName(const Connection& conn, const std::string& name, const std::string& diskName,
                             std::chrono::milliseconds wait = kDetachWait);

// Detaches the network disk whose RBD image name is exactly `rbdName`.
// Failures: "找不到虚拟机: %v", "获取虚拟机XML失败: %v", "解析XML失败: %v",
// "虚拟机中未找到路径为 [%s] 的磁盘", "执行卸载失败: %v", and the time-out
// above.
Status DetachCephDiskFromVm(const Connection& conn, const std::string& name, const std::string& rbdName,
                            std::chrono::milliseconds wait = kDetachWait);

// QEMU's largest throttling value (bytes or operations per second).
inline constexpr uint64_t kMaxThrottleValue = 1000000000000000ULL;

// The eight block I/O tune values of a limit record (rates × 1048576).
// Refused: a rate whose byte count overflows or any value above
// kMaxThrottleValue ("限速值 %s=%d 超出上限 %d").
struct DiskRateValues {
    uint64_t readBytes, readBytesMax, writeBytes, writeBytesMax;
    uint64_t readIops, readIopsMax, writeIops, writeIopsMax;
};
Result<DiskRateValues> DiskRateFromLimit(const model::SingelDiskLimit& limit);

// Sets the eight limits on the disk the record's disk_path selects, live and
// persistent while the guest is active, persistent only otherwise.
// Failures: "找不到虚拟机 [%s]: %v", "获取 XML 失败: %v", "解析 XML 失败: %v",
// the selection's error, the limits' refusal, libvirt's error.
Status SetDiskRate(const Connection& conn, const model::SetDiskRateReq& req);

// Waits until the running domain's live definition no longer has a disk
// with `target` (true), at most `wait`.
bool WaitDiskGone(virDomainPtr dom, const std::string& target, std::chrono::milliseconds wait);

}  // namespace vantrel::libvirt
