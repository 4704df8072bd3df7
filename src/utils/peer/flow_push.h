#pragma once
// Hands a moved guest's flow records to the agent of the peer host, whose
// migrated-flows route installs and stores them.

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"
#include "model/records.h"

namespace vantrel::peer {

// POSTs `records` (model/migrated_flows.h) to `url` with the header
// "X-API-Key", bounded by `timeout` (connect and the whole exchange).
//
// The peer is this same agent, so only its success envelope is a success:
// HTTP 200 with a JSON object whose "code" is 200. Errors:
//   "流表 JSON 序列化失败: <cause>", "构建 HTTP 请求失败: <cause>",
//   "请求目标机 API 失败: <transport cause>",
//   "目标机割接失败 (HTTP 200): <the envelope's data text>" (code not 200),
//   "目标机割接结果无法确认 (HTTP 200), 响应: <raw body>" (no envelope code),
//   "目标机割接失败 (HTTP <status>): <the body's "error" member>",
//   "目标机返回异常状态码: <status>, 响应: <raw body>" (any other answer).
Status PushFlowsToRemoteApi(const std::string& url, const std::vector<model::FlowRecord>& records,
                            const std::string& apiKey, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace vantrel::peer
