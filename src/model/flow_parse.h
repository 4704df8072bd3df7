#pragma once
// Reading back the two texts a flow record keeps: MatchJSON (the match map)
// and InstructionsJSON (the action list). Records handed over by another
// host are read with them before anything of theirs is installed.

#include <string_view>
#include <vector>

#include "core/error.h"
#include "model/flow.h"
#include "model/records.h"

namespace vantrel::model {

// A MatchJSON text: a JSON object, field name to any JSON value.
// Not an object: "MatchJSON 不是 JSON 对象: <text>"; invalid JSON: the
// parser's text.
Result<FlowMatch> ParseMatchJSON(std::string_view text);

// An InstructionsJSON text: a JSON list of actions, each an object with a
// "type" text and only the keys an Action has ("table_id", "port",
// "meter_id", "ethertype", "field", "value"), each of its type. A key the
// Action cannot carry is refused rather than dropped, so the entry installed
// is the entry recorded.
Result<std::vector<Action>> ParseInstructionsJSON(std::string_view text);

// The entry `record` keeps, ready to be installed again as recorded.
// Errors: "解析流表 MatchJSON 失败 (ID: <id>): <cause>", "解析流表
// InstructionsJSON 失败 (ID: <id>): <cause>".
Result<FlowEntry> FlowEntryOfRecord(const FlowRecord& record);

}  // namespace vantrel::model
