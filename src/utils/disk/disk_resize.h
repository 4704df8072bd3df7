#pragma once
// Growing one disk of a guest: a running guest's disk through libvirt (QEMU
// and the guest see the new size at once), a stopped guest's file with
// qemu-img, a Ceph image in the cluster first (rbd) and then, while the
// guest runs, in QEMU.
//
// The disk is the one the request's path selects among the guest's "disk"
// devices (whole path or whole file name); the programs get its source from
// the guest's definition, never the request's text. A size below the disk's
// current size is refused before anything changes, on every path (a live
// block resize would shrink the disk under the guest).

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/op_context.h"
#include "model/vm_disk_requests.h"
#include "utils/disk/disk_tools.h"
#include "utils/libvirt/connection.h"
#include "utils/vmxml/disk_match.h"

namespace vantrel::disk {

struct ResizeTarget {
    vmxml::DiskDevice disk;
    bool running = false;          // libvirt state running (a paused guest is not)
    uint64_t currentBytes = 0;     // the disk's size now
    uint64_t newBytes = 0;         // SizeGB × 1073741824
};

// The checks of a resize, with no change made: the guest, its state, the
// disk (of the request's storage kind), its current size and the new one.
// Failures: "获取虚拟机对象失败: %v", "获取虚拟机状态失败: %v", the
// selection's error, "未知的存储类型: %s", "磁盘 %s 不是 %s 类型的磁盘",
// "读取磁盘 %s 的当前容量失败: %v", "新容量 %dG (%d 字节) 小于磁盘 %s 的当前容量 %d 字节，拒绝缩小".
Result<ResizeTarget> CheckResize(libvirt::Hypervisor& hypervisor, const DiskTools& tools,
                                 const model::DiskResizeDiskReq& req, const OpContext* ctx = nullptr);

// The resize itself: the checks above, then the growth. Failures besides
// the checks': "任务执行前已被中止: %v", "虚拟化层热扩容 qcow2 失败: %v",
// "底层 qemu-img 扩容失败: %v, 输出: %s", "Ceph 集群 RBD 扩容失败: %v",
// "Ceph 扩容完成，但任务由于超时被追加中止: %v", "QEMU 刷新 Ceph 块设备大小失败: %v".
Status ExecuteResizeDiskRoutine(const OpContext& ctx, libvirt::Hypervisor& hypervisor, const DiskTools& tools,
                                const model::DiskResizeDiskReq& req);

}  // namespace vantrel::disk
