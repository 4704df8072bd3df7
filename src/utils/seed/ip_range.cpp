#include "utils/seed/ip_range.h"

#include <arpa/inet.h>

#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace vantrel::seed {
namespace {

// Empty pieces are kept, so n separators give n + 1 parts and an empty text gives one empty part.
// A size of 2 therefore means exactly one separator.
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
    // from_chars stops at the first character that is not part of the number, so comparing `end`
    // with the text's end is what refuses "12x".
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v < 0 || v > 255) return std::nullopt;
    return v;
}

bool isPrefix(const std::string& text) {
    int v = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty() && v >= 0 && v <= 32;
}

struct Range {
    std::string base;  // "a.b.c."
    int first = 0;
    int last = 0;
    std::string prefix;
};

// Parses "a.b.c.s-e/p" whole, before anything is expanded.
Result<Range> parseRange(const std::string& text) {
    const auto cidr = split(text, '/');
    if (cidr.size() != 2 || !isPrefix(cidr[1])) return Failf("无效的 CIDR 格式: {}", text);
    const auto range = split(cidr[0], '-');
    if (range.size() != 2) return Failf("无效的 IP 段格式: {}", text);
    const std::string& startIp = range[0];
    const size_t lastDot = startIp.rfind('.');
    if (lastDot == std::string::npos) return Failf("无法解析的 IP 地址: {}", text);
    const auto first = octet(startIp.substr(lastDot + 1));
    const auto last = octet(range[1]);
    // Equal bounds pass and make a range of one address.
    if (!first || !last || *last < *first) return Failf("IP 范围数字无效或起始大于结束: {}", text);
    in_addr parsed{};
    // Only the last octet has been checked so far; this covers the rest, refusing "10.0.5-8/24"
    // for having three parts.
    if (::inet_pton(AF_INET, startIp.c_str(), &parsed) != 1) return Failf("无法解析的 IP 地址: {}", text);
    return Range{startIp.substr(0, lastDot + 1), *first, *last, cidr[1]};
}

}  // namespace

size_t CountAddresses(const model::NetworkConfig& config) {
    size_t n = 0;
    for (const auto& [_, nic] : config.Interfaces)
        for (const auto& subnet : nic.IpList)
            for (const auto& text : subnet.IPs) {
                if (text.find('-') == std::string::npos) {
                    ++n;
                    continue;
                }
                auto r = parseRange(text);
                n += r ? static_cast<size_t>(r->last - r->first + 1) : 1;
            }
    return n;
}

Status CheckAddressBudget(const model::NetworkConfig& config, size_t max) {
    const size_t n = CountAddresses(config);
    if (n > max) return Failf("网络配置包含 {} 个 IP 地址，超过上限 {}", n, max);
    return {};
}

std::string SummarizeAddresses(const std::vector<std::string>& ips, size_t shown) {
    std::string out;
    for (size_t i = 0; i < ips.size() && i < shown; ++i) {
        if (i) out += ", ";
        // An address text from a request is not trusted to be short.
        out += ips[i].size() > 64 ? ips[i].substr(0, 64) + "…" : ips[i];
    }
    // The figure is the full total, not the remainder: 10 addresses with `shown` 3 end in 10.
    if (ips.size() > shown) out += fmt::format(" ... (共 {} 个)", ips.size());
    return out;
}

Result<std::vector<std::string>> expandIPSlice(const std::vector<std::string>& ips) {
    std::vector<std::string> out;
    out.reserve(ips.size());
    for (const auto& text : ips) {
        if (text.find('-') == std::string::npos) {
            out.push_back(text);
            continue;
        }
        auto r = parseRange(text);
        if (!r) return Fail(r.error());
        for (int n = r->first; n <= r->last; ++n) out.push_back(fmt::format("{}{}/{}", r->base, n, r->prefix));
    }
    return out;
}

Status NormalizeNetworkConfig(model::NetworkConfig& config) {
    // Expansion works on a copy, so a bad range in a later interface leaves the caller's
    // configuration unchanged.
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
