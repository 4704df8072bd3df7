/*
 * Checks and normalises the text that a NIC's flow entries are built from. NicFlowAddresses takes
 * the bare addresses out of the configuration, in the shape CheckNicFlowInput expects; the same
 * address and MAC tests are also offered singly.
 */
#include "utils/network/flow_input.h"

#include <arpa/inet.h>

#include <cctype>

namespace vantrel::utils {

namespace {

// Largest number of a physical OpenFlow port (OFPP_MAX).
constexpr uint64_t kMaxOfPort = 0xFFFFFF00ull;

bool isIpv4(const std::string& s) {
    in_addr a{};
    return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool isMac(const std::string& s) {
    // Six pairs and five colons make 17 characters; the colons sit at 2, 5, 8, 11 and 14, where i
    // % 3 is 2.
    if (s.size() != 17) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (i % 3 == 2) {
            if (s[i] != ':') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

Status CheckNicFlowInput(const std::string& mac, const std::vector<std::string>& ips, uint64_t dpid) {
    // The first bad value decides the error. An empty address list passes.
    if (dpid == 0 || dpid > kMaxOfPort) return Failf("上联交换机 DPID 无效: {}", dpid);
    if (!isMac(mac)) return Failf("MAC 地址格式无效: {}", mac);
    for (const auto& ip : ips)
        if (!isIpv4(ip)) return Failf("IP 地址格式无效: {}", ip);
    return {};
}

bool IsMacAddress(const std::string& mac) { return isMac(mac); }
bool IsIpv4Address(const std::string& ip) { return isIpv4(ip); }

std::string LowerMac(std::string mac) {
    for (auto& c : mac) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return mac;
}

std::vector<std::string> NicFlowAddresses(const model::InterfaceConfig& nic) {
    std::vector<std::string> ips;
    for (const auto& subnet : nic.IpList)
        for (const auto& ip : subnet.IPs) ips.push_back(ip.substr(0, ip.find('/')));
    return ips;
}

}  // namespace vantrel::utils
