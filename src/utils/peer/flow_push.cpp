/*
 * Sends flow records to a peer as one JSON POST and turns the reply into a Status. The records are
 * encoded and the URL checked before anything is sent, then a client built for this call makes the
 * request. A 200 reply still has to pass envelopeVerdict; other statuses become failures carrying
 * the reply's "error" text or its raw body.
 */
#include "utils/peer/flow_push.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "model/migrated_flows.h"
#include "utils/http/client.h"

namespace vantrel::peer {
namespace {

using nlohmann::json;

// The envelope's verdict on an HTTP 200 answer.
Status envelopeVerdict(const std::string& body) {
    // With exceptions off, a body that is not JSON parses to a discarded value, which is no object
    // and so ends in the "cannot be confirmed" failure below.
    const json j = json::parse(body, nullptr, false);
    if (j.is_object()) {
        const auto code = j.find("code");
        if (code != j.end() && code->is_number_integer()) {
            if (code->get<int64_t>() == 200) return {};
            // {"code":500,"data":"disk full"} gives "disk full", and an object under "data" is
            // dumped as JSON. Absent, null or empty data leaves nothing useful, so the whole body
            // is shown instead.
            std::string detail;
            if (const auto data = j.find("data"); data != j.end()) {
                detail = data->is_string() ? data->get<std::string>()
                                           : data->dump(-1, ' ', false, json::error_handler_t::replace);
            }
            if (detail.empty() || detail == "null") detail = body;
            return Fail(fmt::format("目标机割接失败 (HTTP 200): {}", detail));
        }
    }
    return Fail(fmt::format("目标机割接结果无法确认 (HTTP 200), 响应: {}", body));
}

}  // namespace

Status PushFlowsToRemoteApi(const std::string& url, const std::vector<model::FlowRecord>& records,
                            const std::string& apiKey, std::chrono::milliseconds timeout) {
    auto body = model::EncodeMigratedFlows(records);
    if (!body) return Fail(body.error().wrap("流表 JSON 序列化失败: "));
    if (!http::IsHttpUrl(url)) return Fail("构建 HTTP 请求失败: 无效的 URL: " + url, ErrorKind::Invalid);

    http::ClientOptions options;
    options.timeouts.connect = timeout;
    options.timeouts.exchange = timeout;
    // The client lives for this call only, so a kept connection would have no later use.
    options.idleConnections = 0;
    options.maxReplyBytes = 1024 * 1024;
    http::Client client(url, options);
    if (!client.Valid()) return Fail("构建 HTTP 请求失败: 无效的 URL: " + url, ErrorKind::Invalid);

    auto request = http::Request::Post("", std::move(*body), "application/json");
    request.headers = {{"X-API-Key", apiKey}};
    // Not sent twice on a reused connection: the import is the peer's to
    // answer once.
    request.repeatable = false;
    auto reply = client.Send(request);
    if (!reply) return Fail(reply.error().wrap("请求目标机 API 失败: "));

    if (reply->status == 200) return envelopeVerdict(reply->body);
    // A proxy's HTML page or an empty body is not an object and falls through to the raw-body
    // message.
    const json j = json::parse(reply->body, nullptr, false);
    if (j.is_object()) {
        const auto err = j.find("error");
        if (err != j.end() && err->is_string() && !err->get<std::string>().empty())
            return Fail(fmt::format("目标机割接失败 (HTTP {}): {}", reply->status, err->get<std::string>()));
    }
    return Fail(fmt::format("目标机返回异常状态码: {}, 响应: {}", reply->status, reply->body));
}

}  // namespace vantrel::peer
