/*
 * Turns the controller's port-description text into checked JSON and answers two lookups on it: a
 * port number by interface name, and a bridge name by its local port. ParsePortDescription comes
 * first; the lookups rely on its shape check only for names and still test each "port_no"
 * themselves. They hold no state, so one parsed reply can serve several lookups.
 */
#include "utils/network/port_description.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "model/flow.h"

namespace vantrel::utils {
namespace {

// Null is accepted as a port list, a record or a name, and "port_no" is not examined here. The
// lookups therefore have to cope with nulls and with any kind of "port_no".
Status checkShape(const nlohmann::json& j) {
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

// OpenFlow port numbers are 32-bit.
constexpr int64_t kMaxPortNumber = 0xFFFFFFFFll;

}  // namespace

Result<nlohmann::json> ParsePortDescription(std::string_view body, std::string_view errorPrefix) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) return Failf("{}{}", errorPrefix, "无效的 JSON");
    if (auto st = checkShape(j); !st) return Fail(st.error().wrap(std::string(errorPrefix)));
    return j;
}

Result<int64_t> FindOfPortByName(const nlohmann::json& desc, uint64_t dpid, const std::string& ifName) {
    auto it = desc.find(std::to_string(dpid));
    if (it == desc.end()) return Failf("ryu 中找不到 DPID 为 {} 的交换机", dpid);
    if (it->is_array()) {
        for (const auto& p : *it) {
            if (portName(p) != ifName) continue;
            auto no = p.find("port_no");
            // A record without "port_no" does not end the search; a later record of the same name
            // may still supply the number.
            if (no == p.end()) continue;
            if (no->is_number()) {
                const double v = no->get<double>();
                // The bounds are tested on the double before any cast, because converting an
                // out-of-range double to an integer is undefined. The limit is 4294967296,
                // exclusive: 4294967295.5 passes and is cut to 4294967295.
                if (!std::isfinite(v) || v < 0 || v >= double(kMaxPortNumber) + 1)
                    return Failf("端口 {} 的编号超出范围: {}", ifName, no->dump());
                if (no->is_number_unsigned()) return static_cast<int64_t>(no->get<uint64_t>());
                return static_cast<int64_t>(std::trunc(v));
            }
            if (no->is_string()) {
                const auto& s = no->get_ref<const std::string&>();
                if (s == "LOCAL") return int64_t{model::kOfppLocal16};
                int64_t v = 0;
                auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
                // The whole text must be digits with at most a leading minus: "12" gives 12, while
                // "12a", " 12" and a value too wide for 64 bits stop here as unparsable.
                if (ec != std::errc() || ptr != s.data() + s.size() || s.empty())
                    return Failf("端口 {} 的编号无法解析: \"{}\"", ifName, s);
                // Text gets the same bounds as a number: a negative or
                // wider value is no port.
                if (v < 0 || v > kMaxPortNumber) return Failf("端口 {} 的编号超出范围: \"{}\"", ifName, s);
                return v;
            }
        }
    }
    return Failf("在交换机(DPID:{})中未找到名为 {} 的端口", dpid, ifName);
}

Result<std::string> FindBridgeName(const nlohmann::json& desc, uint64_t dpid) {
    auto it = desc.find(std::to_string(dpid));
    if (it == desc.end() || !it->is_array() || it->empty())
        return Failf("Ryu 返回的数据中未找到交换机 {} 的端口列表", dpid);
    for (const auto& p : *it) {
        if (!p.is_object()) continue;
        auto no = p.find("port_no");
        if (no == p.end()) continue;
        // The local port may come as text or as its 32-bit or 16-bit reserved number, so all three
        // forms are compared.
        const bool local = (no->is_string() && no->get_ref<const std::string&>() == "LOCAL") ||
                           (no->is_number() && (no->get<double>() == double(model::kOfppLocal32) ||
                                                no->get<double>() == double(model::kOfppLocal16)));
        if (local) return portName(p);
    }
    return Failf("未在交换机 {} 中找到 LOCAL 端口 (无法推断网桥名称)", dpid);
}

}  // namespace vantrel::utils
