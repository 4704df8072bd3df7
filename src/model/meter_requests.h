#pragma once
// Requests of the meter, QoS and interface-shaping routes.

#include <cstdint>
#include <string>

#include "core/bind.h"

namespace vantrel::model {

// Body of POST and PUT /network/meter: the switch, the meter id, the rate
// (kbit/s) and the burst size of its one drop band; all required.
struct AddMeterRequest {
    uint64_t DPID = 0;
    uint32_t MeterID = 0;
    uint32_t Rate = 0;
    uint32_t BurstSize = 0;

    static const bind::Record<AddMeterRequest>& binding() {
        static const bind::Record<AddMeterRequest> r{
            bind::Field("dpid", &AddMeterRequest::DPID, bind::Required()),
            bind::Field("meter_id", &AddMeterRequest::MeterID, bind::Required()),
            bind::Field("rate", &AddMeterRequest::Rate, bind::Required()),
            bind::Field("burst_size", &AddMeterRequest::BurstSize, bind::Required()),
        };
        return r;
    }
};

// Body of DELETE /network/meter.
struct DeleteMeterRequest {
    uint32_t MeterID = 0;

    static const bind::Record<DeleteMeterRequest>& binding() {
        static const bind::Record<DeleteMeterRequest> r{
            bind::Field("meter_id", &DeleteMeterRequest::MeterID, bind::Required()),
        };
        return r;
    }
};

// Body of POST /network/qosflow/add: meter `MeterID` put on the NIC
// `NetName` ("<vm>-<dpid>.<index>") for one direction ("upload": what the
// guest sends, matched by its port; "download": what it receives, matched
// by its MAC).
struct AddQosFlowRequest {
    uint64_t DPID = 0;
    uint32_t MeterID = 0;
    std::string Direction;
    std::string NetName;
    std::string MacAddr;

    static const bind::Record<AddQosFlowRequest>& binding() {
        static const bind::Record<AddQosFlowRequest> r{
            bind::Field("dpid", &AddQosFlowRequest::DPID, bind::Required()),
            bind::Field("meter_id", &AddQosFlowRequest::MeterID, bind::Required()),
            bind::Field("direction", &AddQosFlowRequest::Direction, bind::Required()),
            bind::Field("net_name", &AddQosFlowRequest::NetName, bind::Required()),
            bind::Field("mac_addr", &AddQosFlowRequest::MacAddr, bind::Required()),
        };
        return r;
    }
};

// Body of DELETE /network/qosflow/del.
struct DeleteQosFlowRequest {
    uint64_t DPID = 0;
    std::string NetName;
    std::string MacAddr;
    std::string Direction;

    static const bind::Record<DeleteQosFlowRequest>& binding() {
        static const bind::Record<DeleteQosFlowRequest> r{
            bind::Field("dpid", &DeleteQosFlowRequest::DPID, bind::Required()),
            bind::Field("net_name", &DeleteQosFlowRequest::NetName, bind::Required()),
            bind::Field("mac_addr", &DeleteQosFlowRequest::MacAddr, bind::Required()),
            bind::Field("direction", &DeleteQosFlowRequest::Direction, bind::Required()),
        };
        return r;
    }
};

// Body of POST /vm/SetLimit: libvirt shaping of the guest NIC with MAC
// `Mac`, in Mbit/s. "LimitUpload" may be absent or 0 (no upload limit).
struct SetInterfaceParameters {
    std::string VmName;
    std::string Mac;
    uint64_t LimitDownload = 0;
    uint64_t LimitUpload = 0;

    static const bind::Record<SetInterfaceParameters>& binding() {
        static const bind::Record<SetInterfaceParameters> r{
            bind::Field("VmName", &SetInterfaceParameters::VmName, bind::Required()),
            bind::Field("Mac", &SetInterfaceParameters::Mac, bind::Required()),
            bind::Field("LimitDownload", &SetInterfaceParameters::LimitDownload, bind::Required()),
            bind::Field("LimitUpload", &SetInterfaceParameters::LimitUpload),
        };
        return r;
    }
};

}  // namespace vantrel::model
