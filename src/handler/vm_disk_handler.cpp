/*
 * Attaches and detaches local and Ceph disks, limits disk I/O and resizes disks. The resize runs
 * as a task and answers with its id; the other operations finish within the request and answer
 * through done.
 */
#include "handler/vm_handler.h"

namespace vantrel::handler {

namespace {
Outcome done(const Status& st) {
    if (!st) return Fail(st.error());
    return Done();
}
}  // namespace

Outcome VmHandler::AttachLocalDisk(model::AttachLocalDiskRequest req) {
    return done(vmService_.AttachLocalDataDisk(req));
}

Outcome VmHandler::DetachLocalDiskByName(model::DetachLocalDiskRequest req) {
    return done(vmService_.DetachLocalDiskByName(req));
}

Outcome VmHandler::AttachCephDisk(model::AttachRBDDiskReq req) { return done(vmService_.AttachCephDataDisk(req)); }

Outcome VmHandler::DetachCephDiskByName(model::DetachCephDiskByName req) {
    return done(vmService_.DetachCephDisk(req));
}

Outcome VmHandler::SetDiskRate(model::SetDiskRateReq req) { return done(vmService_.SetDiskRate(req)); }

Outcome VmHandler::ExpandVmDisk(model::DiskResizeDiskReq req) {
    // The reply only says that the resize was accepted; whether it succeeds is known from the
    // task.
    return TaskStarted(vmService_.ExpandVmDisk(std::move(req)));
}

}  // namespace vantrel::handler
