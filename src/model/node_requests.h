#pragma once
// Requests of the "/node" routes: host uplink bridges and the self-upgrade.

#include <cstdint>
#include <string>

#include "core/bind.h"

namespace vantrel::model {

// Body of POST /node/addovsbr: the host NIC the new bridge takes over, the
// bridge's name and datapath id, and the host address that moves from the
// NIC to the bridge ("a.b.c.d" or "a.b.c.d/prefix"; optional).
struct CreateOvsBridgeReq {
    std::string NicName;
    std::string BridgeName;
    uint64_t Dpid = 0;
    std::string IPAddress;

    static const bind::Record<CreateOvsBridgeReq>& binding() {
        static const bind::Record<CreateOvsBridgeReq> r{
            bind::Field("nic_name", &CreateOvsBridgeReq::NicName, bind::Required()),
            bind::Field("bridge_name", &CreateOvsBridgeReq::BridgeName, bind::Required()),
            bind::Field("dpid", &CreateOvsBridgeReq::Dpid, bind::Required()),
            bind::Field("ip_address", &CreateOvsBridgeReq::IPAddress),
        };
        return r;
    }
};

// Body of DELETE /node/delovsbr.
struct DeleteBridgeRequest {
    std::string BridgeName;
    uint64_t Dpid = 0;

    static const bind::Record<DeleteBridgeRequest>& binding() {
        static const bind::Record<DeleteBridgeRequest> r{
            bind::Field("bridge_name", &DeleteBridgeRequest::BridgeName, bind::Required()),
            bind::Field("dpid", &DeleteBridgeRequest::Dpid, bind::Required()),
        };
        return r;
    }
};

// Body of POST /node/NodeUpgrade: where the archive is, and the MD5 digest
// (lower-case hex) its bytes must have.
struct OtaUpgradeRequest {
    std::string download_url;
    std::string md5;

    static const bind::Record<OtaUpgradeRequest>& binding() {
        static const bind::Record<OtaUpgradeRequest> r{
            bind::Field("download_url", &OtaUpgradeRequest::download_url, bind::Required()),
            bind::Field("md5", &OtaUpgradeRequest::md5, bind::Required())};
        return r;
    }
};

}  // namespace vantrel::model
