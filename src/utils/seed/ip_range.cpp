#include "utils/seed/ip_range.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace vantrel::seed {
namespace {

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// A whole decimal number that fits an octet.
std::optional<int> octet(const std::string& text) {
    int v = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v < 0 || v > 255) return std::nullopt;
    return v;
}

}  // namespace

Result<std::vector<std::string>> expandIPSlice(const std::vector<std::string>& ips) {
    std::vector<std::string> out;
    out.reserve(ips.size());
    for (const auto& text : ips) {
        if (text.find('-') == std::string::npos) {
            out.push_back(text);
            continue;
        }
        const auto cidr = split(text, '/');
        if (cidr.size() != 2) return Failf("无效的 CIDR 格式: {}", text);
        const auto range = split(cidr[0], '-');
        if (range.size() != 2) return Failf("无效的 IP 段格式: {}", text);
        const std::string& startIp = range[0];
        const size_t lastDot = startIp.rfind('.');
        if (lastDot == std::string::npos) return Failf("无法解析的 IP 地址: {}", text);
        const auto first = octet(startIp.substr(lastDot + 1));
        const auto last = octet(range[1]);
        if (!first || !last || *last < *first) return Failf("IP 范围数字无效或起始大于结束: {}", text);
        const std::string base = startIp.substr(0, lastDot + 1);
        for (int n = *first; n <= *last; ++n) out.push_back(fmt::format("{}{}/{}", base, n, cidr[1]));
    }
    return out;
}

Status NormalizeNetworkConfig(model::NetworkConfig& config) {
    model::NetworkConfig expanded = config;
    for (auto& [name, nic] : expanded.Interfaces) {
        for (auto& subnet : nic.IpList) {
            auto ips = expandIPSlice(subnet.IPs);
            if (!ips) return Failf("解析网卡 {} 失败: {}", name, ips.error().text());
            subnet.IPs = std::move(*ips);
        }
    }
    config = std::move(expanded);
    return {};
}

}  // namespace vantrel::seed
