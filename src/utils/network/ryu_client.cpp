#include "utils/network/ryu_client.h"

#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>
#include <vector>

#include <httplib.h>

#include "core/log.h"

namespace vantrel::utils {

namespace {
constexpr size_t kMaxIdleConnections = 32;
}

// Idle kept-alive connections. A connection is handed back only after a
// complete exchange; one that failed is dropped, so a broken socket is never
// reused.
class RyuClient::Pool {
public:
    Pool(std::string baseUrl, std::chrono::seconds timeout) : baseUrl_(std::move(baseUrl)), timeout_(timeout) {}

    std::unique_ptr<httplib::Client> take() {
        {
            std::lock_guard lock(mu_);
            if (!idle_.empty()) {
                auto c = std::move(idle_.back());
                idle_.pop_back();
                return c;
            }
        }
        auto c = std::make_unique<httplib::Client>(baseUrl_);
        c->set_keep_alive(true);
        const auto secs = static_cast<time_t>(timeout_.count());
        c->set_connection_timeout(secs, 0);
        c->set_read_timeout(secs, 0);
        c->set_write_timeout(secs, 0);
        return c;
    }

    void give(std::unique_ptr<httplib::Client> c) {
        std::lock_guard lock(mu_);
        if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(c));
    }

private:
    std::string baseUrl_;
    std::chrono::seconds timeout_;
    std::mutex mu_;
    std::vector<std::unique_ptr<httplib::Client>> idle_;
};

RyuClient::RyuClient(std::string baseUrl, std::chrono::seconds timeout)
    : baseUrl_(std::move(baseUrl)), pool_(std::make_unique<Pool>(baseUrl_, timeout)) {}

RyuClient::~RyuClient() = default;

Result<RyuClient::RawReply> RyuClient::exchange(const std::string& method, const std::string& path,
                                                const std::string* body) {
    const std::string url = baseUrl_ + path;
    auto client = pool_->take();
    if (!client->is_valid()) return Failf("{} \"{}\": 无效的控制器地址", method, url);
    std::optional<httplib::Result> sent;
    try {
        sent.emplace(body ? client->Post(path, *body, "application/json") : client->Get(path));
    } catch (const std::exception& ex) {
        return Failf("{} \"{}\": {}", method, url, ex.what());
    }
    httplib::Result& res = *sent;
    if (!res) {
        return Fail(fmt::format("{} \"{}\": {}", method, url, httplib::to_string(res.error())),
                    res.error() == httplib::Error::Read || res.error() == httplib::Error::Write
                        ? ErrorKind::Timeout
                        : ErrorKind::Unavailable);
    }
    RawReply reply{res->status, std::move(res->body)};
    pool_->give(std::move(client));
    return reply;
}

Result<RyuClient::RawReply> RyuClient::Get(const std::string& path) { return exchange("Get", path, nullptr); }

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

namespace {

// A port description: an object whose every value is a list of port records
// (objects whose "name", where present, is text).
Status checkPortDescription(const nlohmann::json& j) {
    if (!j.is_object()) return Fail("顶层不是 JSON 对象");
    for (const auto& [dpid, ports] : j.items()) {
        if (ports.is_null()) continue;
        if (!ports.is_array()) return Failf("交换机 {} 的端口列表不是数组", dpid);
        for (const auto& p : ports) {
            if (p.is_null()) continue;
            if (!p.is_object()) return Failf("交换机 {} 的端口记录不是对象", dpid);
            if (auto it = p.find("name"); it != p.end() && !it->is_null() && !it->is_string())
                return Failf("交换机 {} 的端口名称不是字符串", dpid);
        }
    }
    return {};
}

std::string portName(const nlohmann::json& p) {
    if (!p.is_object()) return {};
    auto it = p.find("name");
    return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<nlohmann::json> RyuClient::portDescription(uint64_t dpid, const char* parseErrorPrefix) {
    auto reply = exchange("Get", fmt::format("/stats/portdesc/{}", dpid), nullptr);
    if (!reply) return Fail(reply.error().wrap("请求 Ryu 获取端口信息失败: "));
    if (reply->status != 200) return Failf("ryu 接口响应异常: HTTP {}", reply->status);
    auto j = nlohmann::json::parse(reply->body, nullptr, false);
    if (j.is_discarded()) return Failf("{}{}", parseErrorPrefix, "无效的 JSON");
    if (auto st = checkPortDescription(j); !st) return Fail(st.error().wrap(parseErrorPrefix));
    return j;
}

Result<int64_t> RyuClient::GetOfPortByName(uint64_t dpid, const std::string& ifName) {
    auto desc = portDescription(dpid, "解析 Ryu 端口数据失败: ");
    if (!desc) return Fail(desc.error());
    auto it = desc->find(std::to_string(dpid));
    if (it == desc->end()) return Failf("ryu 中找不到 DPID 为 {} 的交换机", dpid);
    if (it->is_array()) {
        for (const auto& p : *it) {
            if (portName(p) != ifName) continue;
            auto no = p.find("port_no");
            if (no == p.end()) continue;
            if (no->is_number()) {
                // Port numbers are 32-bit; anything else is not a port.
                const double v = no->get<double>();
                if (!std::isfinite(v) || v < 0 || v >= double{UINT32_MAX} + 1)
                    return Failf("端口 {} 的编号超出范围: {}", ifName, no->dump());
                if (no->is_number_unsigned()) return static_cast<int64_t>(no->get<uint64_t>());
                return static_cast<int64_t>(std::trunc(v));
            }
            if (no->is_string()) {
                const auto& s = no->get_ref<const std::string&>();
                if (s == "LOCAL") return int64_t{model::kOfppLocal16};
                int64_t v = 0;
                auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
                if (ec != std::errc() || ptr != s.data() + s.size() || s.empty())
                    return Failf("端口 {} 的编号无法解析: \"{}\"", ifName, s);
                return v;
            }
        }
    }
    return Failf("在交换机(DPID:{})中未找到名为 {} 的端口", dpid, ifName);
}

Result<std::string> RyuClient::GetBridgeNameByDpid(uint64_t dpid) {
    auto desc = portDescription(dpid, "解析 Ryu 端口 JSON 数据失败: ");
    if (!desc) return Fail(desc.error());
    auto it = desc->find(std::to_string(dpid));
    if (it == desc->end() || !it->is_array() || it->empty())
        return Failf("Ryu 返回的数据中未找到交换机 {} 的端口列表", dpid);
    for (const auto& p : *it) {
        if (!p.is_object()) continue;
        auto no = p.find("port_no");
        if (no == p.end()) continue;
        const bool local = (no->is_string() && no->get_ref<const std::string&>() == "LOCAL") ||
                           (no->is_number() && (no->get<double>() == double(model::kOfppLocal32) ||
                                                no->get<double>() == double(model::kOfppLocal16)));
        if (local) return portName(p);
    }
    return Failf("未在交换机 {} 中找到 LOCAL 端口 (无法推断网桥名称)", dpid);
}

}  // namespace vantrel::utils
