#pragma once
// Client of the SDN controller's REST interface (the ofctl REST paths under
// "/stats"): posts flow entries and meters, and looks up ports and bridge
// names from the switches' port descriptions.
//
// One RyuClient is shared by every request and task of the process. It
// talks through one pooled HTTP client (utils/http): a call takes a
// kept-alive connection of its own (opening one when none is idle) and gives
// it back when the exchange ended cleanly, so concurrent callers each get a
// connection of their own. Every exchange, connect included, is bounded by
// the request time-out, so a hung controller fails a call instead of hanging
// it. Connections send without delay (TCP_NODELAY): a request goes out as
// a header write and a body write, and holding the body back until the
// header is acknowledged costs a delayed-ACK period (tens of milliseconds)
// per post. Every call may be sent twice (the stale-connection retry of the
// HTTP client): adding an identical flow entry replaces it, deletions and
// lookups repeat harmlessly, and a meter added twice stays as it was.
//
// Error texts:
// - transport failure: `<METHOD> "<url>": <cause>`, returned unchanged by
//   the posts;
// - posts, any status but 200: "ryu 返回错误码: <status>, 详情: <reply body>";
// - port lookups: "请求 Ryu 获取端口信息失败: <transport error>",
//   "ryu 接口响应异常: HTTP <status>", then the lookup's own texts below.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "model/flow.h"
#include "utils/http/client.h"

namespace vantrel::utils {

class RyuClient {
public:
    // `baseUrl`: "http://host:port" of the controller; `timeout`: bound of
    // each exchange; `postWindow`: how many posts of one SendFlowsToRyu
    // batch may be in flight at once (0 is taken as 1).
    RyuClient(std::string baseUrl, std::chrono::seconds timeout, size_t postWindow = 1);
    ~RyuClient();
    RyuClient(const RyuClient&) = delete;
    RyuClient& operator=(const RyuClient&) = delete;

    const std::string& BaseUrl() const { return baseUrl_; }

    // POST "/stats/flowentry<action>" (action "/add", "/delete",
    // "/delete_strict") with the compact JSON of `entry` (or of a payload
    // map, written in key order). The body is logged indented under
    // "--- 发往 Ryu 的请求 (<action>) ---".
    Status SendFlowToRyu(const std::string& action, const model::FlowEntry& entry);
    Status SendFlowToRyu(const std::string& action, const nlohmann::json& payload);

    // Posts every entry as SendFlowToRyu does, up to the post window at a
    // time, each over its own kept-alive connection; the entries are started
    // in order but may reach the controller in any order within the window,
    // so a batch must only hold entries whose order does not matter. After
    // the first failure no further post is started (those in flight finish).
    // Returns one status per entry, in entry order; an entry never posted
    // has the error "未发送: 同一批次中先前的请求已失败". The first failed
    // status in entry order is always a post that failed.
    std::vector<Status> SendFlowsToRyu(const std::string& action, const std::vector<model::FlowEntry>& entries);

    // POST "/stats/meterentry<action>" (action "/add", "/modify",
    // "/delete"); logged under "--- 发往 Ryu 的 Meter 请求 (<action>) ---".
    Status SendMeterToRyu(const std::string& action, const model::RyuMeterEntry& entry);

    // The OpenFlow port number of interface `ifName` on switch `dpid`, from
    // GET "/stats/portdesc/<dpid>". The first port record with that exact
    // name decides: a numeric "port_no" is returned (fraction dropped), the
    // text "LOCAL" gives 65534, other text is read as a decimal number; a
    // record whose "port_no" is neither number nor text is passed over.
    // Errors: "解析 Ryu 端口数据失败: <cause>" (not a port description),
    // "ryu 中找不到 DPID 为 <dpid> 的交换机",
    // "在交换机(DPID:<dpid>)中未找到名为 <ifName> 的端口".
    Result<int64_t> GetOfPortByName(uint64_t dpid, const std::string& ifName);

    // The port description of switch `dpid` (GET "/stats/portdesc/<dpid>"),
    // for several lookups on one reply; errors as GetOfPortByName's.
    Result<nlohmann::json> GetPortDescription(uint64_t dpid);
    // GetOfPortByName and GetBridgeNameByDpid on a description already read.
    static Result<int64_t> OfPortIn(const nlohmann::json& description, uint64_t dpid, const std::string& ifName);
    static Result<std::string> BridgeNameIn(const nlohmann::json& description, uint64_t dpid);

    // The bridge name of switch `dpid`: the name of the first port record
    // whose "port_no" is 4294967294, 65534 or "LOCAL".
    // Errors: "解析 Ryu 端口 JSON 数据失败: <cause>",
    // "Ryu 返回的数据中未找到交换机 <dpid> 的端口列表" (no or empty list),
    // "未在交换机 <dpid> 中找到 LOCAL 端口 (无法推断网桥名称)".
    Result<std::string> GetBridgeNameByDpid(uint64_t dpid);

    // GET of any controller path; status and body as received. For the
    // controller's read-only queries (switches, flows, meters).
    struct RawReply {
        int status = 0;
        std::string body;
    };
    Result<RawReply> Get(const std::string& path);

private:
    Status post(const std::string& prefix, const std::string& action, const std::string& heading,
                const std::string& compactBody, const std::string& indentedBody);
    Result<RawReply> exchange(const std::string& method, const std::string& path, const std::string* body);
    Result<nlohmann::json> portDescription(uint64_t dpid, const char* parseErrorPrefix);

    std::string baseUrl_;
    size_t postWindow_;
    http::Client http_;
};

}  // namespace vantrel::utils
