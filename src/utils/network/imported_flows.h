#pragma once
// Which records handed over by another host may go into this host's
// switches: the entries the agent itself makes for the NICs of the one guest
// they belong to, and nothing else. The records come with a moved guest
// (or from anyone holding the key), so nothing in them is taken on trust:
// the guest must be defined here, every entry must have one of the flow
// builder's forms, sit on the guest switch (a QoS entry: on the switch of
// the meter it uses, recorded here), and be about one of that guest's NICs.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "model/flow.h"

namespace vantrel::utils {

// What this host knows of the guest the records are for.
struct ImportingGuest {
    std::string name;  // "kvm<id>"
    struct Nic {
        std::string name;   // the NIC name (its target device)
        std::string mac;    // lower case
        std::string patch;  // the patch port on "Ovs-Br" toward its uplink; empty when unknown
    };
    std::vector<Nic> nics;
    std::map<uint32_t, uint64_t> meters;  // meter id -> the switch it is recorded on
};

// One received record, read: its sender's id, its net name and its entry.
struct ImportedFlow {
    uint64_t id = 0;
    std::string netName;
    model::FlowEntry entry;
};

// Accepts every record or names the first that does not pass:
// "第 <n> 条流表记录 (id <id>, NetName <net>, DPID <dpid>, 表 <t>, 优先级 <p>)
// 被拒绝: <why>", n counted from 1. A NIC's own entries must be on the guest
// switch under the name of one of the guest's NICs (and carry its MAC where
// they match one); a return-path entry must be on the guest switch, under
// the patch port toward the uplink of one of the guest's NICs, and (by MAC)
// for one of those NICs; a QoS entry must carry the NIC's name (a download
// one its MAC) and use a meter recorded here on the entry's switch.
// Whether an entry would take over another guest's entry is for the caller
// to see, once the ports are this host's.
Status CheckImportedFlows(const ImportingGuest& guest, const std::vector<ImportedFlow>& flows);

// The refusal text above for the record at `index` (from 0).
std::string RefusedRecordText(size_t index, const ImportedFlow& flow, const std::string& why);

}  // namespace vantrel::utils
