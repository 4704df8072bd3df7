#pragma once
// IP texts of a guest's network configuration: a.b.c.d/p, or a range
// a.b.c.s-e/p standing for every address a.b.c.s .. a.b.c.e with prefix p.

#include <string>
#include <vector>

#include "core/error.h"
#include "model/network_requests.h"

namespace vantrel::seed {

// Expands the ranges of `ips` in order; texts without "-" are kept as they
// are. A range is checked whole (start address, end, prefix) before any of
// its addresses is made. Errors (the offending text at %s): "无效的 CIDR 格式: %s",
// "无效的 IP 段格式: %s", "无法解析的 IP 地址: %s",
// "IP 范围数字无效或起始大于结束: %s" (also for numbers outside 0..255, which
// no last octet can hold).
Result<std::vector<std::string>> expandIPSlice(const std::vector<std::string>& ips);

// How many addresses the configuration stands for once its ranges are
// expanded, counted without expanding them (a text that is not a valid range
// counts as one).
size_t CountAddresses(const model::NetworkConfig& config);

// Refuses a configuration that stands for more than `max` addresses:
// "网络配置包含 <n> 个 IP 地址，超过上限 <max>". Every request is checked with
// this before anything is expanded, so one request cannot make the agent
// build millions of addresses.
Status CheckAddressBudget(const model::NetworkConfig& config, size_t max);

// "a, b, c ... (共 N 个)": the first `shown` addresses and the count, for
// log lines that must stay short whatever the request holds.
std::string SummarizeAddresses(const std::vector<std::string>& ips, size_t shown = 8);

// Expands every IPs list of every NIC in place. Error:
// "解析网卡 <nic> 失败: <cause>"; the configuration is then unchanged.
Status NormalizeNetworkConfig(model::NetworkConfig& config);

}  // namespace vantrel::seed
