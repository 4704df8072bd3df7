#pragma once
// What a migration does on the peer host besides its hypervisor: shell
// lines and file streams over SSH, and the flow hand-over to the peer's
// agent. The agent wires the SSH client and the HTTP client in; tests may
// put their own in.

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/op_context.h"
#include "model/records.h"

namespace vantrel::service {

// SSH login on the peer: "host:port", user, password (never logged).
struct PeerLogin {
    std::string address;
    std::string user;
    std::string password;
};

struct PeerOps {
    // Runs a shell line; its standard output, or the failure with its
    // standard error.
    std::function<Result<std::string>(const PeerLogin&, const std::string& command)> run;
    // Streams one local file to the peer path; stops when `ctx` ends.
    std::function<Status(const OpContext&, const PeerLogin&, const std::string& local, const std::string& remote)>
        copyFile;
    // The flow records, to the peer agent's import route.
    std::function<Status(const std::string& url, const std::vector<model::FlowRecord>& records,
                         const std::string& apiKey)>
        pushFlows;
};

}  // namespace vantrel::service
