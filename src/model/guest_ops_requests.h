#pragma once
// Request records of the guest operations under "/vm": the root password.

#include <string>

#include "core/bind.h"

namespace vantrel::model {

// POST /vm/ChangePass: {"vm_name", "passwd"}, both required.
struct ChangeVmPassReq {
    std::string VmName;
    std::string Passwd;  // the new root password; never logged

    static const bind::Record<ChangeVmPassReq>& binding() {
        static const bind::Record<ChangeVmPassReq> r{
            bind::Field("vm_name", &ChangeVmPassReq::VmName, bind::Required()),
            bind::Field("passwd", &ChangeVmPassReq::Passwd, bind::Required()),
        };
        return r;
    }
};

}  // namespace vantrel::model
