/*
 * Reads a switch's entries through the controller and builds a comparable text for an entry.
 * Entries from the switch and records from the database both end in FlowIdentity, which renames
 * fields, normalises values and sorts them, so equal texts mean the same entry. A change to the
 * aliases or value forms affects both sides at once, so texts made before such a change should not
 * be compared with new ones.
 */
#include "utils/network/switch_flows.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "model/flow_parse.h"

namespace vantrel::utils {

namespace {

// The controller's names for the OpenFlow 1.3 fields it renames.
const std::map<std::string, std::string>& fieldAliases() {
    // TCP and UDP ports share the names tp_src and tp_dst; the protocol field, renamed to
    // nw_proto, is what tells such matches apart.
    static const std::map<std::string, std::string> aliases = {
        {"eth_src", "dl_src"},   {"eth_dst", "dl_dst"},   {"eth_type", "dl_type"}, {"vlan_vid", "dl_vlan"},
        {"ipv4_src", "nw_src"},  {"ipv4_dst", "nw_dst"},  {"ip_proto", "nw_proto"}, {"tcp_src", "tp_src"},
        {"tcp_dst", "tp_dst"},   {"udp_src", "tp_src"},   {"udp_dst", "tp_dst"},
    };
    return aliases;
}

// Numbers and text end in one form: 100 and "100" both give "100". Letters become lower case so
// hexadecimal digits in MAC addresses compare equal, and a float loses its fraction.
std::string valueText(const nlohmann::json& v) {
    if (v.is_string()) {
        std::string s = v.get<std::string>();
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s;
    }
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    if (v.is_number_float()) return std::to_string(static_cast<int64_t>(v.get<double>()));
    return v.dump();
}

// Returns false and leaves `out` untouched when the key is absent or holds text or a fraction, so
// the caller can tell a missing value from a zero.
template <typename Int>
bool readInt(const nlohmann::json& o, const char* key, Int& out) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return false;
    out = it->get<Int>();
    return true;
}

}  // namespace

std::string FlowIdentity(uint64_t cookie, int table, int priority, const nlohmann::json& match) {
    // The sorted map makes the text independent of the order of the match fields. Cookie 5, table
    // 60, priority 10 and {"vlan_vid":100,"eth_type":2048} give "cookie=5 table=60 priority=10
    // dl_type=2048 dl_vlan=100".
    std::map<std::string, std::string> fields;
    if (match.is_object()) {
        for (const auto& [key, v] : match.items()) {
            auto alias = fieldAliases().find(key);
            fields[alias == fieldAliases().end() ? key : alias->second] = valueText(v);
        }
    }
    std::string out = fmt::format("cookie={} table={} priority={}", cookie, table, priority);
    for (const auto& [k, v] : fields) fmt::format_to(std::back_inserter(out), " {}={}", k, v);
    return out;
}

Result<std::string> RecordIdentity(const model::FlowRecord& record) {
    auto match = model::ParseMatchJSON(record.MatchJSON);
    if (!match) return Fail(match.error());
    nlohmann::json m = nlohmann::json::object();
    for (const auto& [k, v] : *match) m[k] = v;
    return FlowIdentity(record.Cookie, record.TableID, record.Priority, m);
}

Result<std::vector<SwitchFlow>> GetSwitchFlows(RyuClient& ryu, uint64_t dpid) {
    const std::string prefix = fmt::format("读取交换机 {} 流表失败: ", dpid);
    auto reply = ryu.Get(fmt::format("/stats/flow/{}", dpid));
    if (!reply) return Fail(reply.error().wrap(prefix));
    if (reply->status != 200) return Failf("{}HTTP {}: {}", prefix, reply->status, reply->body);
    auto j = nlohmann::json::parse(reply->body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Failf("{}回复不是 JSON 对象", prefix);
    auto list = j.find(std::to_string(dpid));
    if (list == j.end() || !list->is_array()) return Failf("{}回复中没有交换机 {}", prefix, dpid);
    std::vector<SwitchFlow> out;
    for (const auto& e : *list) {
        if (!e.is_object()) return Failf("{}流表项不是 JSON 对象", prefix);
        SwitchFlow f;
        // One malformed entry fails the whole read, so a caller never takes a partial list for the
        // switch's full contents.
        if (!readInt(e, "cookie", f.cookie) || !readInt(e, "priority", f.priority) ||
            !readInt(e, "table_id", f.table))
            return Failf("{}流表项缺少 cookie、priority 或 table_id: {}", prefix, e.dump());
        // An entry without a match object keeps the empty object and is identified by cookie,
        // table and priority alone.
        if (auto m = e.find("match"); m != e.end() && m->is_object()) f.match = *m;
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace vantrel::utils
