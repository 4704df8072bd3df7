#pragma once
// Records of the local database, one struct per table.
//
// Member names follow the record fields; the column each one maps to is noted
// where the name alone does not give it (snake case of the member name
// otherwise). Times are kept at full precision; the database layer writes
// them as local-offset date-time text. Defaults that the database applies
// (a meter's flags, a rule's priority) are not repeated here: a record built
// in code starts at zero values.

#include <cstdint>
#include <string>

#include "core/timefmt.h"
#include "model/secgroup.h"

namespace vantrel::model {

// One OpenFlow entry installed for a guest NIC. Table "flow_records".
struct FlowRecord {
    static constexpr const char* kTableName = "flow_records";

    uint64_t ID = 0;
    SystemTime CreatedAt{};
    SystemTime UpdatedAt{};
    uint64_t DPID = 0;    // "dpid": the switch's datapath id
    uint64_t Cookie = 0;  // the entry's cookie
    int TableID = 0;
    int Priority = 0;
    std::string NetName;           // the guest NIC's device name
    uint64_t KvmId = 0;            // the guest's number taken from its name
    std::string MatchJSON;         // "match_json"
    std::string InstructionsJSON;  // "instructions_json"
};

// A guest whose network is cut off: its flow records stay while its entries
// are out of the switches, and nothing may put them back but a restore.
// Table "network_cutoffs".
struct NetworkCutOffRecord {
    static constexpr const char* kTableName = "network_cutoffs";

    uint64_t KvmId = 0;
    SystemTime CreatedAt{};
};

// An uplink bridge the agent made over a host NIC, with what the NIC was
// before, so that deleting the bridge (or undoing a creation that failed)
// gives the NIC back as it was. Table "uplink_bridges".
struct UplinkBridgeRecord {
    static constexpr const char* kTableName = "uplink_bridges";

    std::string BridgeName;  // primary key
    uint64_t DPID = 0;       // "dpid"
    std::string NicName;
    bool NicUp = false;           // the NIC was administratively up
    std::string NicAddresses;     // JSON list of "address/prefix"
    std::string NicRoutes;        // JSON list of the routes that moved with them
    bool NicFileExisted = false;  // the NIC had its own network file...
    std::string NicFileText;      // ...with this text
    uint32_t NicFileMode = 0;     // ...and this mode
    std::string BridgeAddress;    // the address the request moved to the bridge ("" for none)
    SystemTime CreatedAt{};
};

// One OpenFlow meter. Table "meter_flow_records".
struct MeterFlowRecord {
    static constexpr const char* kTableName = "meter_flow_records";

    uint64_t ID = 0;
    uint64_t DPID = 0;  // "dp_id" (the flow table calls it "dpid")
    uint32_t MeterID = 0;
    uint32_t Rate = 0;
    uint32_t BurstSize = 0;
    std::string Flags;
    SystemTime CreateTime{};
    SystemTime UpdateTime{};
};

// A security group; its id is chosen by the caller. Table
// "security_group_records".
struct SecurityGroupRecord {
    static constexpr const char* kTableName = "security_group_records";

    uint32_t ID = 0;
    std::string Name;
    std::string Description;
    SystemTime CreateTime{};
    SystemTime UpdateTime{};
};

// A group bound to a guest's interface-name prefix; (SGID, VmPrefix) is the
// key. Table "sg_interface_records".
struct SGInterfaceRecord {
    static constexpr const char* kTableName = "sg_interface_records";

    uint32_t SGID = 0;  // "sg_id"
    std::string VmPrefix;
    SystemTime CreateTime{};
};

// One rule of a group. Table "sg_rule_records".
struct SGRuleRecord {
    static constexpr const char* kTableName = "sg_rule_records";

    uint64_t ID = 0;
    uint32_t SGID = 0;        // "sg_id"
    SgDirection Direction{};  // stored as "IN" or "OUT"
    uint8_t Protocol = 0;     // IP protocol number, kept in a varchar(10) column
    std::string SrcIP;        // "src_ip"
    std::string DstIP;        // "dst_ip"
    uint16_t SrcPort = 0;
    uint16_t DstPort = 0;
    uint8_t Action = 0;
    uint32_t Priority = 0;
    SystemTime CreateTime{};
    SystemTime UpdateTime{};
};

}  // namespace vantrel::model
