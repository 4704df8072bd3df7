#pragma once
// The guest-disk lister backed by the hypervisor: every defined guest's
// document (live and persistent) read through its connection.

#include "utils/disk/disk_guard.h"
#include "utils/libvirt/connection.h"

namespace vantrel::disk {

// Storage references of every guest the hypervisor knows, running or not.
// A guest that vanishes while being read is left out.
Result<std::vector<GuestDiskRef>> ListHypervisorGuestDisks(libvirt::Hypervisor& hypervisor);

}  // namespace vantrel::disk
