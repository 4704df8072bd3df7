#pragma once
// The programs the disk operations run and the time-out of each run.
//
// Set once at start-up (InitDiskTools); every disk operation reads the
// current value. A run that outlives the time-out is killed with its process
// group and reported as a failure, so a hung qemu-img or rbd cannot hold a
// task forever.

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/process.h"
#include "core/process_text.h"

namespace vantrel::disk {

// The Ceph cluster the agent's RBD images live in, as every Ceph client it
// runs is told explicitly (rbd's options, QEMU's rbd: names), so that the
// agent's own environment does not decide which cluster it reaches.
struct CephClient {
    std::string conf = "/etc/ceph/ceph.conf";  // empty: the client's own search
    std::string user;                          // client name without "client."; empty: the client's default
    std::string keyring;                       // empty: the keyring the configuration names
    // Pools in which images may be created, replaced or removed; empty: any.
    std::vector<std::string> pools;
};

struct DiskTools {
    std::string qemuImg = "qemu-img";
    std::string rbd = "rbd";
    std::chrono::seconds timeout = std::chrono::hours(2);
    CephClient ceph;
};

void InitDiskTools(const DiskTools& tools);
DiskTools CurrentDiskTools();

// Runs `args` with `program`, the agent's environment and working directory,
// under the configured time-out. A run that could not start or did not
// succeed is an error whose text is the process error (ProcessErrorText or
// the start failure); `out` receives the run's combined output either way.
Status RunDiskTool(const std::string& program, const std::vector<std::string>& args, std::string* out = nullptr);

}  // namespace vantrel::disk
