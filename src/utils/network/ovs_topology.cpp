/*
 * Turns the indented text of ovs-vsctl show into a port-to-bridge map in one pass, relying on line
 * order: a port belongs to the bridge named last above it.
 */
#include "utils/network/ovs_topology.h"

#include <sstream>
#include <string_view>

namespace vantrel::utils {
namespace {

std::string_view trim(std::string_view s) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Removes one pair of surrounding double quotes, or a lone one at either end.
std::string unquote(std::string_view s) {
    if (!s.empty() && s.front() == '"') s.remove_prefix(1);
    // Emptiness is tested again because a lone quote was already removed above, and back() needs a
    // character.
    if (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

OvsTopology ParseOvsTopology(const std::string& showText) {
    OvsTopology topology;
    std::istringstream in(showText);
    std::string raw;
    std::string bridge;
    while (std::getline(in, raw)) {
        // The view points into raw, so it holds only until the next getline; unquote copies what
        // is kept.
        const std::string_view line = trim(raw);
        if (line.starts_with("Bridge ")) {
            bridge = unquote(line.substr(7));
        } else if (line.starts_with("Port ") && !bridge.empty()) {
            // Ports before any bridge are skipped; a repeated name keeps its last bridge.
            topology[unquote(line.substr(5))] = bridge;
        }
    }
    return topology;
}

Result<OvsTopology> GetOvsTopology(const OvsTools& ovs) {
    auto out = ovs.RunOvsVsctl({"show"});
    if (!out) return Fail(out.error().wrap("执行 ovs-vsctl show 失败: "));
    return ParseOvsTopology(*out);
}

}  // namespace vantrel::utils
