// Nanoseconds per packet of the security-group classifier, measured with
// BPF_PROG_TEST_RUN in the kernel: (a) a program that only returns OK, (b) a
// cached flow, (c) an uncached flow (the group has no verdict cache, so every
// run makes all 32 rule lookups), with 10,000 rules loaded; (b) and (c) once
// with the per-packet trace print off and once with it on.

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <linux/bpf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/unique_fd.h"
#include "utils/secgroup/bpf_loader.h"
#include "utils/secgroup/rule_codec.h"

using namespace vantrel::secgroup;
using vantrel::UniqueFd;

namespace {

constexpr uint32_t kIfindex = 1;  // loopback: the test run needs a real device
constexpr uint32_t kGroup = 1;

std::vector<uint8_t> tcpFrame() {
    std::vector<uint8_t> f(54, 0);
    f[12] = 0x08;
    f[14] = 0x45;
    f[23] = 6;
    inet_pton(AF_INET, "10.0.0.1", &f[26]);
    inet_pton(AF_INET, "10.0.0.2", &f[30]);
    const uint16_t sp = htons(40000), dp = htons(80);
    std::memcpy(&f[34], &sp, 2);
    std::memcpy(&f[36], &dp, 2);
    return f;
}

// Average nanoseconds per run over `repeat` runs; exits unless the program
// passes the frame.
double nsPerPacket(int progFd, const std::vector<uint8_t>& frame, uint32_t repeat) {
    __sk_buff ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.ifindex = kIfindex;
    LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = frame.data(), .data_size_in = static_cast<__u32>(frame.size()),
                .ctx_in = &ctx, .ctx_size_in = sizeof(ctx), .repeat = static_cast<int>(repeat));
    if (int err = bpf_prog_test_run_opts(progFd, &opts); err != 0) {
        std::fprintf(stderr, "test run failed: %s\n", BpfErrorText(err).c_str());
        std::exit(1);
    }
    if (opts.retval != SG_TC_ACT_OK) {
        std::fprintf(stderr, "unexpected verdict %u\n", opts.retval);
        std::exit(1);
    }
    return static_cast<double>(opts.duration);
}

void must(int err, const char* what) {
    if (err != 0) {
        std::fprintf(stderr, "%s: %s\n", what, BpfErrorText(err).c_str());
        std::exit(1);
    }
}

struct Costs {
    double cached = 0;
    double uncached = 0;
};

// Loads the classifier with `options`, fills its maps and measures both
// paths of the inbound program.
Costs measure(const ClassifierOptions& options, uint32_t rules, uint32_t repeat) {
    auto objs = SecGroupObjects::Load(options);
    if (!objs) {
        std::fprintf(stderr, "%s\n", objs.error().text().c_str());
        std::exit(1);
    }
    const auto& o = **objs;

    // The group guards the interface and holds `rules` IN rules; one of them
    // allows the measured flow, the others name other hosts and ports.
    must(bpf_map_update_elem(o.IfindexToSg(), &kIfindex, &kGroup, BPF_ANY), "ifindex_to_sg");
    for (uint32_t i = 0; i + 1 < rules; ++i) {
        char ip[32];
        std::snprintf(ip, sizeof ip, "172.16.%u.%u", (i >> 8) & 0xff, i & 0xff);
        rule_key k = MakeRuleKey(kGroup, 6, ip, "", 0, static_cast<uint16_t>(1000 + i % 50000));
        rule_value v = MakeRuleValue(SG_ACTION_ALLOW, 100);
        must(bpf_map_update_elem(o.SgRulesIn(), &k, &v, BPF_ANY), "sg_rules_in");
    }
    rule_key k = MakeRuleKey(kGroup, 6, "", "", 0, 80);
    rule_value v = MakeRuleValue(SG_ACTION_ALLOW, 10);
    must(bpf_map_update_elem(o.SgRulesIn(), &k, &v, BPF_ANY), "sg_rules_in");
    must(bpf_map_update_elem(o.SgRuleCountIn(), &kGroup, &rules, BPF_ANY), "sg_rule_count_in");

    UniqueFd cache(bpf_map_create(BPF_MAP_TYPE_LRU_HASH, nullptr, sizeof(tuple_key), 1, SG_CONNTRACK_ENTRIES, nullptr));
    if (!cache) std::exit(1);
    const int cacheFd = cache.get();
    must(bpf_map_update_elem(o.ConntrackContainer(), &kGroup, &cacheFd, BPF_ANY), "conntrack_container");

    const auto frame = tcpFrame();
    Costs c;
    nsPerPacket(o.HandleVmInbound(), frame, 1);  // caches the verdict
    c.cached = nsPerPacket(o.HandleVmInbound(), frame, repeat);
    must(bpf_map_delete_elem(o.ConntrackContainer(), &kGroup), "conntrack_container");
    c.uncached = nsPerPacket(o.HandleVmInbound(), frame, repeat);
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t repeat = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 2000000;
    const uint32_t rules = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 10000;
    // Every traced packet writes into the host's trace buffer: fewer runs.
    const uint32_t tracedRepeat = repeat / 10 > 0 ? repeat / 10 : 1;

    // (a) r0 = TC_ACT_OK; exit.
    const bpf_insn okProg[] = {
        {BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, SG_TC_ACT_OK},
        {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
    };
    UniqueFd empty(bpf_prog_load(BPF_PROG_TYPE_SCHED_CLS, "bench_ok", "GPL", okProg, 2, nullptr));
    if (!empty) {
        std::fprintf(stderr, "loading the empty program failed: %s\n", BpfErrorText(empty.get()).c_str());
        return 1;
    }

    // The host's other load drifts: the empty program runs before and after
    // the classifier and the ratios use the mean.
    const double a1 = nsPerPacket(empty.get(), tcpFrame(), repeat);
    const Costs off = measure({.trace = false}, rules, repeat);
    const Costs on = measure({.trace = true}, rules, tracedRepeat);
    const double a2 = nsPerPacket(empty.get(), tcpFrame(), repeat);
    const double base = (a1 + a2) / 2 > 0 ? (a1 + a2) / 2 : 1;

    std::printf("rules loaded:            %u\n", rules);
    std::printf("repeat per case:         %u (trace on: %u)\n", repeat, tracedRepeat);
    std::printf("(a) empty classifier:    %.1f ns/packet (%.1f before, %.1f after)\n", base, a1, a2);
    std::printf("trace off:\n");
    std::printf("  (b) cached flow:       %.1f ns/packet   b/a = %.2f (target < 3)\n", off.cached, off.cached / base);
    std::printf("  (c) uncached flow:     %.1f ns/packet   c/a = %.2f (target c < 1000 ns; 32 rule lookups)\n",
                off.uncached, off.uncached / base);
    std::printf("trace on:\n");
    std::printf("  (b) cached flow:       %.1f ns/packet   b/a = %.2f\n", on.cached, on.cached / base);
    std::printf("  (c) uncached flow:     %.1f ns/packet   c/a = %.2f\n", on.uncached, on.uncached / base);
    return 0;
}
