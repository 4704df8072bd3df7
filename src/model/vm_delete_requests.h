#pragma once
// Request record of the guest deletion route.

#include <cstdint>
#include <string>
#include <vector>

#include "core/bind.h"

namespace vantrel::model {

// DELETE /vm/BatchDelVm: {"dpid": [switch ids], "vm_name": text}. Both are
// required; an empty "dpid" list passes and cleans no flows.
struct BatchDeleteVmReq {
    std::vector<uint64_t> dpid;
    std::string vm_name;

    static const bind::Record<BatchDeleteVmReq>& binding() {
        static const bind::Record<BatchDeleteVmReq> r{
            bind::Field("dpid", &BatchDeleteVmReq::dpid, bind::Required()),
            bind::Field("vm_name", &BatchDeleteVmReq::vm_name, bind::Required()),
        };
        return r;
    }
};

}  // namespace vantrel::model
