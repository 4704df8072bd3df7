// IP range expansion: any list of texts is expanded or refused with an error
// value; texts without "-" are kept as they are; a range a.b.c.s-e/p yields
// e-s+1 texts a.b.c.n/p with n = s..e; NormalizeNetworkConfig expands every
// list the same way and leaves the configuration untouched on failure.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "utils/seed/ip_range.h"

using namespace vantrel;

namespace {

// Cuts at line feeds into at most 64 texts and drops what follows the last of them. Empty input
// gives one empty text, and "a\n" gives "a" and "", so the result is never empty.
std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (out.size() < 64) {
        size_t nl = s.find('\n', start);
        out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

// Checks the outputs that `text` produced, starting at `at`; returns the
// index after them.
size_t checkOne(const std::string& text, const std::vector<std::string>& out, size_t at) {
    // A text without a dash takes exactly one output slot, even when it is empty.
    if (text.find('-') == std::string::npos) {
        FUZZ_CHECK(at < out.size() && out[at] == text, "a text without '-' changed: " + text);
        return at + 1;
    }
    const size_t slash = text.find('/');
    const size_t dash = text.find('-');
    FUZZ_CHECK(slash != std::string::npos && dash < slash, "accepted a range without prefix: " + text);
    const std::string start = text.substr(0, dash);
    const std::string prefix = text.substr(slash + 1);
    const size_t dot = start.rfind('.');
    FUZZ_CHECK(dot != std::string::npos, "accepted a start without '.': " + text);
    const std::string base = start.substr(0, dot + 1);
    // std::stoi throws when it finds no number, which also ends the run, so an accepted range must
    // have readable bounds. Leading zeros vanish: "05" is expected back as "5".
    const int first = std::stoi(start.substr(dot + 1));
    const int last = std::stoi(text.substr(dash + 1, slash - dash - 1));
    // Holding the bounds here limits the loop to between 1 and 256 texts.
    FUZZ_CHECK(0 <= first && first <= last && last <= 255, "accepted bounds of " + text);
    for (int n = first; n <= last; ++n, ++at) {
        const std::string want = base + std::to_string(n) + "/" + prefix;
        FUZZ_CHECK(at < out.size() && out[at] == want, "range " + text + " should give " + want);
    }
    return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto ips = splitLines(std::string(reinterpret_cast<const char*>(data), size));
    auto out = seed::expandIPSlice(ips);

    model::NetworkConfig config;
    // eth0 carries the fuzzed list; eth1 has a fixed, valid range, so success or failure depends
    // on eth0 alone and must match expandIPSlice.
    config.Interfaces["eth0"].IpList.push_back({ips, "10.0.0.1"});
    config.Interfaces["eth1"].IpList.push_back({{"10.0.1.5-6/24"}, ""});
    // The copy has to be taken before the call, which changes config in place.
    const model::NetworkConfig original = config;
    auto st = seed::NormalizeNetworkConfig(config);
    FUZZ_CHECK(static_cast<bool>(st) == static_cast<bool>(out), "expandIPSlice and NormalizeNetworkConfig disagree");
    if (!out) {
        FUZZ_CHECK(config.Interfaces["eth0"].IpList[0].IPs == original.Interfaces.at("eth0").IpList[0].IPs,
                   "a failed normalisation changed the configuration");
        // The error must name eth0, since the range of eth1 can be expanded.
        FUZZ_CHECK(st.error().text().rfind("解析网卡 eth0 失败: ", 0) == 0, st.error().text());
        return 0;
    }
    size_t at = 0;
    // Each call starts where the previous one stopped, so the outputs must follow the input order
    // without gaps; the check after the loop catches surplus texts at the end.
    for (const auto& text : ips) at = checkOne(text, *out, at);
    FUZZ_CHECK(at == out->size(), "extra texts in the expansion");
    FUZZ_CHECK(config.Interfaces["eth0"].IpList[0].IPs == *out, "NormalizeNetworkConfig differs");
    FUZZ_CHECK(config.Interfaces["eth1"].IpList[0].IPs == (std::vector<std::string>{"10.0.1.5/24", "10.0.1.6/24"}),
               "another NIC's list was not expanded");
    return 0;
}
