// The guest network script from a network configuration as a request
// carries it (JSON through the binding, ranges expanded): rendering either
// fails with an error value or yields the fixed script text with data lines
// whose every value is a single-quoted word of characters without meaning
// to bash or YAML, and whose values are exactly the configuration's.
//
// The data lines are read back with a small reader of their own grammar:
//   GATEWAY='<gw>'
//   configure_nic '<name>' '<mac>' ['<ip>/<prefix>' ...]

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/bind.h"
#include "fuzz_check.h"
#include "model/network_requests.h"
#include "utils/seed/ip_range.h"
#include "utils/seed/network_script.h"

using namespace vantrel;

namespace {

const std::string kTail = "\napply_config\n";

std::string head() {
    static const std::string h = [] {
        auto s = seed::RenderNetworkScript(model::NetworkConfig{});
        return s->substr(0, s->size() - kTail.size());
    }();
    return h;
}

bool inert(unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == ':' || c == '/'; }

// Splits a data line into words: a bare first word, then single-quoted
// words separated by one space, each holding only inert characters.
std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    size_t sp = line.find(' ');
    std::string_view first = line.substr(0, sp);
    if (first.rfind("GATEWAY='", 0) == 0) {
        FUZZ_CHECK(first.size() > 10 && first.back() == '\'' && sp == std::string_view::npos, std::string(line));
        out.push_back("GATEWAY");
        std::string_view v = first.substr(9, first.size() - 10);
        FUZZ_CHECK(std::all_of(v.begin(), v.end(), [](unsigned char c) { return inert(c); }), std::string(line));
        out.emplace_back(v);
        return out;
    }
    FUZZ_CHECK(first == "configure_nic", "unexpected command: " + std::string(line));
    out.emplace_back(first);
    while (sp != std::string_view::npos) {
        line.remove_prefix(sp + 1);
        FUZZ_CHECK(line.size() >= 2 && line.front() == '\'', "unquoted word: " + std::string(line));
        size_t close = line.find('\'', 1);
        FUZZ_CHECK(close != std::string_view::npos, "open quote: " + std::string(line));
        std::string_view v = line.substr(1, close - 1);
        FUZZ_CHECK(std::all_of(v.begin(), v.end(), [](unsigned char c) { return inert(c); }),
                   "a value with a special character: " + std::string(v));
        out.emplace_back(v);
        line.remove_prefix(close + 1);
        FUZZ_CHECK(line.empty() || line.front() == ' ', "words not separated: " + std::string(line));
        sp = line.empty() ? std::string_view::npos : 0;
    }
    return out;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto config = bind::FromJson<model::NetworkConfig>(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!config) return 0;
    if (!seed::NormalizeNetworkConfig(*config)) return 0;
    auto script = seed::RenderNetworkScript(*config);
    if (!script) return 0;

    const std::string& s = *script;
    FUZZ_CHECK(s.rfind(head(), 0) == 0, "the fixed part changed");
    FUZZ_CHECK(s.size() >= head().size() + kTail.size() && s.compare(s.size() - kTail.size(), kTail.size(), kTail) == 0,
               "the script does not end with apply_config");
    std::string_view body(s);
    body = body.substr(head().size(), s.size() - head().size() - kTail.size());

    // What the data lines must say.
    std::vector<std::vector<std::string>> want;
    if (!config->DefGw.empty()) want.push_back({"GATEWAY", config->DefGw});
    for (const auto& [name, nic] : config->Interfaces) {
        if (nic.Mac.empty()) continue;
        std::vector<std::string> line{"configure_nic", name, lower(nic.Mac)};
        for (const auto& subnet : nic.IpList)
            for (const auto& ip : subnet.IPs)
                if (std::count(ip.begin(), ip.end(), '/') == 1) line.push_back(ip);
        want.push_back(std::move(line));
    }

    size_t i = 0;
    while (!body.empty()) {
        size_t nl = body.find('\n');
        FUZZ_CHECK(nl != std::string_view::npos, "a data line without line feed");
        auto got = words(body.substr(0, nl));
        FUZZ_CHECK(i < want.size() && got == want[i], "data line " + std::to_string(i) + " differs");
        body.remove_prefix(nl + 1);
        ++i;
    }
    FUZZ_CHECK(i == want.size(), "data lines missing");
    return 0;
}
