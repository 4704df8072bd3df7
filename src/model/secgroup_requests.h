#pragma once
// Request records of the security-group routes.

#include <cstdint>
#include <string>

#include "core/bind.h"
#include "model/secgroup.h"

namespace vantrel::model {

// POST /network/secgpcreate.
struct CreateSecGroupRequest {
    uint32_t SGID = 0;
    std::string Name;
    std::string Description;

    static const bind::Record<CreateSecGroupRequest>& binding() {
        static const bind::Record<CreateSecGroupRequest> r{
            bind::Field("sg_id", &CreateSecGroupRequest::SGID, bind::Required()),
            bind::Field("name", &CreateSecGroupRequest::Name, bind::Required() | bind::Min(1) | bind::Max(50)),
            bind::Field("description", &CreateSecGroupRequest::Description, bind::Max(255)),
        };
        return r;
    }
};

// POST /network/secgpattach and DELETE /network/secgpdetach (in the body).
struct ConfigSecGroupReq {
    uint32_t SGID = 0;
    std::string VmPrefix;

    static const bind::Record<ConfigSecGroupReq>& binding() {
        static const bind::Record<ConfigSecGroupReq> r{
            bind::Field("sg_id", &ConfigSecGroupReq::SGID, bind::Required()),
            bind::Field("vm_prefix", &ConfigSecGroupReq::VmPrefix, bind::Required()),
        };
        return r;
    }
};

// POST /network/secruleadd and DELETE /network/secruledel (in the body; the
// latter ignores priority and action). A direction outside the one-of set is
// refused here; the handler then parses the text with ParseSgDirection.
struct SecGroupRuleReq {
    uint32_t SGID = 0;
    std::string Direction;
    uint8_t Protocol = 0;
    std::string SrcIP;
    std::string DstIP;
    uint16_t SrcPort = 0;
    uint16_t DstPort = 0;
    uint32_t Priority = 0;
    uint8_t Action = 0;

    static const bind::Record<SecGroupRuleReq>& binding() {
        static const bind::Record<SecGroupRuleReq> r{
            bind::Field("sg_id", &SecGroupRuleReq::SGID, bind::Required()),
            bind::Field("direction", &SecGroupRuleReq::Direction, bind::Required() | bind::OneOf(SgDirectionTexts())),
            bind::Field("protocol", &SecGroupRuleReq::Protocol),
            bind::Field("src_ip", &SecGroupRuleReq::SrcIP),
            bind::Field("dst_ip", &SecGroupRuleReq::DstIP),
            bind::Field("src_port", &SecGroupRuleReq::SrcPort),
            bind::Field("dst_port", &SecGroupRuleReq::DstPort),
            bind::Field("priority", &SecGroupRuleReq::Priority),
            bind::Field("action", &SecGroupRuleReq::Action),
        };
        return r;
    }
};

}  // namespace vantrel::model
