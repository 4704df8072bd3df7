#pragma once
// Body of the migrated-flows route: the flow records of one guest as the
// sending host keeps them, a JSON array of objects with the keys "id",
// "created_at", "updated_at" (RFC 3339 text) and the record's own field
// names. An empty array is a valid body.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/bind.h"
#include "core/error.h"
#include "model/records.h"

namespace vantrel::model {

struct MigratedFlowRecord {
    uint64_t ID = 0;        // the row's key on the sending host; never stored here
    std::string CreatedAt;  // "created_at"
    std::string UpdatedAt;  // "updated_at"
    uint64_t DPID = 0;
    uint64_t Cookie = 0;
    int TableID = 0;
    int Priority = 0;
    std::string NetName;
    uint64_t KvmId = 0;
    std::string MatchJSON;
    std::string InstructionsJSON;

    static const bind::Record<MigratedFlowRecord>& binding() {
        static const bind::Record<MigratedFlowRecord> r{
            bind::Field("id", &MigratedFlowRecord::ID),
            bind::Field("created_at", &MigratedFlowRecord::CreatedAt),
            bind::Field("updated_at", &MigratedFlowRecord::UpdatedAt),
            bind::Field("DPID", &MigratedFlowRecord::DPID),
            bind::Field("Cookie", &MigratedFlowRecord::Cookie),
            bind::Field("TableID", &MigratedFlowRecord::TableID),
            bind::Field("Priority", &MigratedFlowRecord::Priority),
            bind::Field("NetName", &MigratedFlowRecord::NetName),
            bind::Field("KvmId", &MigratedFlowRecord::KvmId),
            bind::Field("MatchJSON", &MigratedFlowRecord::MatchJSON),
            bind::Field("InstructionsJSON", &MigratedFlowRecord::InstructionsJSON),
        };
        return r;
    }
};

// Decodes the body: a JSON array of record objects, each field of its JSON
// type. Errors: the parser's text, "请求体必须是 JSON 数组", or
// "第 <n> 条流表记录: <binding error>" (n from 1).
Result<std::vector<MigratedFlowRecord>> ParseMigratedFlows(std::string_view body);

// The body sent with a moved guest: `records` as the JSON array above, the
// times in RFC 3339 with fractional seconds and zone offset. The error is
// the encoder's (a text that is not valid UTF-8).
Result<std::string> EncodeMigratedFlows(const std::vector<FlowRecord>& records);

}  // namespace vantrel::model
