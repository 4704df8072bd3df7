/*
 * Sends flow and meter changes to the controller and fetches port descriptions from it. Requests
 * all pass through exchange, which reports transport failures but returns any HTTP status as a
 * reply; post and portDescription then turn a status other than 200 into an error. Port lookups
 * are handed on to the functions of port_description. A batch shares one result list and two
 * atomics between the calling thread and its helpers, which are joined before the call returns.
 */
#include "utils/network/ryu_client.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.h"
#include "utils/network/port_description.h"

namespace vantrel::utils {

namespace {

constexpr size_t kMaxIdleConnections = 32;

http::ClientOptions controllerOptions(std::chrono::seconds timeout) {
    http::ClientOptions o;
    // The same time-out is set for connecting and for the exchange.
    o.timeouts.connect = timeout;
    o.timeouts.exchange = timeout;
    o.idleConnections = kMaxIdleConnections;
    return o;
}

}  // namespace

// http_ is built from the member baseUrl_, since the parameter has been moved from by then. This
// needs baseUrl_ to stay declared before http_ in the class.
RyuClient::RyuClient(std::string baseUrl, std::chrono::seconds timeout, size_t postWindow)
    : baseUrl_(std::move(baseUrl)),
      postWindow_(std::max<size_t>(postWindow, 1)),
      http_(baseUrl_, controllerOptions(timeout)) {}

RyuClient::~RyuClient() = default;

// A null body selects GET, otherwise the body is posted as JSON. `method` only appears in error
// texts and does not choose the request.
Result<RyuClient::RawReply> RyuClient::exchange(const std::string& method, const std::string& path,
                                                const std::string* body) {
    const std::string url = baseUrl_ + path;
    if (!http_.Valid()) return Failf("{} \"{}\": 无效的控制器地址", method, url);
    auto reply = http_.Send(body ? http::Request::Post(path, *body, "application/json") : http::Request::Get(path));
    if (!reply) return Fail(reply.error().wrap(fmt::format("{} \"{}\": ", method, url)));
    return RawReply{reply->status, std::move(reply->body)};
}

Result<RyuClient::RawReply> RyuClient::Get(const std::string& path) { return exchange("Get", path, nullptr); }

// The indented body is for the log alone; the compact one is what gets sent. Logging comes before
// the exchange, so a request that fails is in the log too.
Status RyuClient::post(const std::string& prefix, const std::string& action, const std::string& heading,
                       const std::string& compactBody, const std::string& indentedBody) {
    log::Printf("--- {} ({}) ---\n{}\n", heading, action, indentedBody);
    auto reply = exchange("Post", prefix + action, &compactBody);
    if (!reply) return Fail(reply.error());
    if (reply->status != 200) return Failf("ryu 返回错误码: {}, 详情: {}", reply->status, reply->body);
    return {};
}

Status RyuClient::SendFlowToRyu(const std::string& action, const model::FlowEntry& entry) {
    const auto j = model::ToJson(entry);
    return post("/stats/flowentry", action, "发往 Ryu 的请求", model::CompactJson(j), model::IndentedJson(j));
}

Status RyuClient::SendFlowToRyu(const std::string& action, const nlohmann::json& payload) {
    return post("/stats/flowentry", action, "发往 Ryu 的请求", model::CompactJson(payload),
                model::IndentedJson(payload));
}

Status RyuClient::SendMeterToRyu(const std::string& action, const model::RyuMeterEntry& entry) {
    const auto j = model::ToJson(entry);
    return post("/stats/meterentry", action, "发往 Ryu 的 Meter 请求", model::CompactJson(j), model::IndentedJson(j));
}

std::vector<Status> RyuClient::SendFlowsToRyu(const std::string& action, const std::vector<model::FlowEntry>& entries) {
    // Each slot starts as "not sent" and is overwritten only by the thread that took its index.
    // Threads thus never write the same slot, and entries not reached keep this error.
    std::vector<Status> results(entries.size(), Status(Fail("未发送: 同一批次中先前的请求已失败")));
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    // Indices are taken in increasing order and only while nothing failed,
    // so the posted entries are a prefix of the batch and the first failed
    // status in entry order is a post that failed.
    auto work = [&] {
        while (!failed.load()) {
            // An index is taken only after the failure check, and once taken it is always posted.
            // If entry 2 fails while 3 is in flight, 3 still finishes and gets its own status, and
            // entries nobody has taken stay unsent.
            const size_t i = next.fetch_add(1);
            if (i >= entries.size()) return;
            results[i] = SendFlowToRyu(action, entries[i]);
            if (!results[i]) failed.store(true);
        }
    };
    std::vector<std::thread> helpers;
    const size_t wanted = std::min(postWindow_, entries.size());
    // Counting starts at 1 because the calling thread works as well: a window of 4 with 10 entries
    // starts 3 helpers, and a window of 1 or a single entry starts none.
    for (size_t k = 1; k < wanted; ++k) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error& ex) {
            // Fewer helpers only means fewer posts in flight.
            log::Printf("Ryu 并发请求线程创建失败: {}", ex.what());
            break;
        }
    }
    work();
    // The helpers use `results`, `next`, `failed` and `entries` by reference, so they must end
    // before this function returns.
    for (auto& t : helpers) t.join();
    return results;
}

// Callers differ only in the prefix for a reply that does not parse; transport and status errors
// read the same for both.
Result<nlohmann::json> RyuClient::portDescription(uint64_t dpid, const char* parseErrorPrefix) {
    auto reply = exchange("Get", fmt::format("/stats/portdesc/{}", dpid), nullptr);
    if (!reply) return Fail(reply.error().wrap("请求 Ryu 获取端口信息失败: "));
    if (reply->status != 200) return Failf("ryu 接口响应异常: HTTP {}", reply->status);
    return ParsePortDescription(reply->body, parseErrorPrefix);
}

Result<nlohmann::json> RyuClient::GetPortDescription(uint64_t dpid) {
    return portDescription(dpid, "解析 Ryu 端口数据失败: ");
}

Result<int64_t> RyuClient::OfPortIn(const nlohmann::json& description, uint64_t dpid, const std::string& ifName) {
    return FindOfPortByName(description, dpid, ifName);
}

Result<std::string> RyuClient::BridgeNameIn(const nlohmann::json& description, uint64_t dpid) {
    return FindBridgeName(description, dpid);
}

Result<int64_t> RyuClient::GetOfPortByName(uint64_t dpid, const std::string& ifName) {
    auto desc = portDescription(dpid, "解析 Ryu 端口数据失败: ");
    if (!desc) return Fail(desc.error());
    return FindOfPortByName(*desc, dpid, ifName);
}

Result<std::string> RyuClient::GetBridgeNameByDpid(uint64_t dpid) {
    auto desc = portDescription(dpid, "解析 Ryu 端口 JSON 数据失败: ");
    if (!desc) return Fail(desc.error());
    return FindBridgeName(*desc, dpid);
}

}  // namespace vantrel::utils
