// The security-group classifier in the real kernel: crafted frames run
// through both programs with BPF_PROG_TEST_RUN, against maps filled by hand.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <linux/bpf.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "core/unique_fd.h"
#include "utils/secgroup/bpf_loader.h"
#include "utils/secgroup/rule_codec.h"

namespace vantrel::secgroup {
namespace {

// Runs inbound and outbound classifier programs on hand-built frames and checks the verdict they
// return and, where a case asks for it, the verdict they leave in the cache. A table-driven test
// fills the interface, rule, count and cache maps for a case, builds the frame and the cache key
// from the same Packet, runs one program once and then reads the cache back. A second test keeps
// one group and one interface through a sequence of runs, so there the order of the steps matters.
// The remaining tests check the loaded objects themselves and the byte layout of the rule keys.
constexpr int OK = SG_TC_ACT_OK;
constexpr int SHOT = SG_TC_ACT_SHOT;
// The loopback device always exists; the test run needs a real index.
constexpr uint32_t kIfindex = 1;

// Selects the program to run and the rule and count maps that go with it. IN pairs with
// HandleVmInbound and SgRulesIn, OUT with HandleVmOutbound and SgRulesOut.
enum Dir { IN, OUT };

struct Packet {
    uint16_t ethertype = 0x0800;
    uint8_t protocol = 6;
    const char* src = "10.0.0.1";
    const char* dst = "10.0.0.2";
    // Ports are kept in host order here; frame() and tupleOf() each convert them to network order.
    uint16_t sport = 40000;
    uint16_t dport = 80;
    std::vector<uint8_t> options = {};          // IPv4 options, a multiple of 4 bytes
    std::optional<uint8_t> ihl = std::nullopt;  // header length field; by default from the options
    size_t length = 0;                          // 0: the natural length for the protocol
    uint16_t fragOffset = 0;                    // in 8-byte units
    // Sets only the flag bit in the header. It has no influence on the expected ports in
    // tupleOf(), because a first fragment still carries them.
    bool moreFragments = false;
};

// Offset 0 covers both an unfragmented packet and a first fragment. Anything else starts in the
// middle of the payload, where there is no transport header to read.
bool laterFragment(const Packet& p) { return p.fragOffset != 0; }

// An Ethernet frame with an IPv4 header (options included) and, for TCP and
// UDP, the two ports where the header length says the transport header is.
std::vector<uint8_t> frame(const Packet& p) {
    // Offset of the transport header: 14 bytes of Ethernet, 20 of fixed IPv4 header, then the
    // options. It follows the real options, not p.ihl, so a case can make the header length field
    // disagree with the layout.
    const size_t l4 = 14 + 20 + p.options.size();
    // The 64 spare zero bytes leave room to write the ports for any protocol; the final resize
    // cuts the frame to the wanted length.
    std::vector<uint8_t> f(l4 + 64, 0);
    f[12] = static_cast<uint8_t>(p.ethertype >> 8);
    f[13] = static_cast<uint8_t>(p.ethertype);
    // Version 4 in the high nibble, header length in 32-bit words in the low one. Without options
    // this gives 0x45; 40 bytes of options give 5 + 10 = 15, or 0x4f, the largest length the field
    // can hold.
    f[14] = static_cast<uint8_t>(0x40 | p.ihl.value_or(static_cast<uint8_t>(5 + p.options.size() / 4)));
    // 0x2000 is the more-fragments bit and the low 13 bits hold the offset. An offset of 185 units
    // means 185 * 8 = 1480 bytes into the original payload.
    const uint16_t frag = htons(static_cast<uint16_t>((p.moreFragments ? 0x2000 : 0) | p.fragOffset));
    std::memcpy(&f[20], &frag, 2);
    f[23] = p.protocol;
    in_addr a{};
    inet_pton(AF_INET, p.src, &a);
    std::memcpy(&f[26], &a, 4);
    inet_pton(AF_INET, p.dst, &a);
    std::memcpy(&f[30], &a, 4);
    // Options start at byte 34, directly behind the fixed header, and end exactly at l4.
    std::copy(p.options.begin(), p.options.end(), f.begin() + 34);
    const uint16_t sp = htons(p.sport), dp = htons(p.dport);
    // Written for later fragments and other protocols too. For a later fragment these bytes are
    // plain payload that looks like ports, which the fragment cases rely on; for ICMP or GRE the
    // natural length cuts them off again.
    std::memcpy(&f[l4], &sp, 2);
    std::memcpy(&f[l4 + 2], &dp, 2);
    size_t n = p.length;
    // Natural lengths without options are 34 + 20 = 54 for TCP, 34 + 8 = 42 for UDP and 34 for
    // anything else, which is just the IPv4 header.
    if (n == 0) n = l4 + (p.protocol == 6 ? 20 : p.protocol == 17 ? 8 : 0);
    // Can shorten or lengthen the frame. A shorter length truncates headers already written, as in
    // the 53-byte TCP case; added bytes would be zero.
    f.resize(n);
    return f;
}

// Cache key of a packet judged by `program` on interface `ifindex`.
tuple_key tupleOf(const Packet& p, Dir program, uint32_t ifindex = kIfindex) {
    tuple_key t;
    // A hash map compares keys as raw bytes, padding included, so the whole struct is cleared
    // before the fields are set. Stray bytes would make the lookup miss an entry that is there.
    std::memset(&t, 0, sizeof(t));
    t.src_ip = IpToUint32(p.src);
    t.dst_ip = IpToUint32(p.dst);
    // ICMP, GRE and later fragments keep ports 0, the same values the classifier is expected to
    // use in its own key. For example, a UDP fragment at offset 1 gets ports 0 even though its
    // Packet names port 53.
    if ((p.protocol == 6 || p.protocol == 17) && !laterFragment(p)) {
        t.src_port = htons(p.sport);
        t.dst_port = htons(p.dport);
    }
    t.protocol = p.protocol;
    // The direction comes from the program that judges the packet, not from its addresses, so one
    // packet has two distinct keys.
    t.direction = program == IN ? SG_DIR_IN : SG_DIR_OUT;
    t.ifindex = ifindex;
    return t;
}

// Written positionally in the cases. An empty address, a port of 0 and a protocol of 0 each act as
// a wildcard, and among matching rules the lowest priority value wins.
struct Rule {
    Dir dir;
    uint8_t protocol;
    const char* src;
    const char* dst;
    uint16_t sport;
    uint16_t dport;
    // A plain byte rather than an enum, so a case can store a value such as 5 that is neither
    // ALLOW nor DROP.
    uint8_t action;
    uint32_t priority;
};

constexpr uint8_t ALLOW = SG_ACTION_ALLOW;
constexpr uint8_t DROP = SG_ACTION_DROP;

// Describes the map contents before one run and the outcome after it. Unset optional fields mean
// either a default that the test derives or a check that is skipped.
struct Case {
    const char* name = "";
    std::vector<Rule> rules = {};
    Packet packet = {};
    Dir program = IN;
    int want = OK;
    // When false, the interface has no entry in the ifindex map while the group's rules are still
    // written, so a pass shows that the rules were not consulted.
    bool guarded = true;
    // When false, neither direction gets a count entry for the group, which differs from an entry
    // that holds 0.
    bool countEntries = true;
    // Rule counts written; by default the number of rules per direction.
    std::optional<uint32_t> countIn = std::nullopt;
    // An explicit count can disagree with the rules on purpose: 0 beside an existing rule switches
    // filtering off, and 1 with no rules at all forces an evaluation that finds no match.
    std::optional<uint32_t> countOut = std::nullopt;
    bool cache = true;                                  // the group has an inner map
    std::optional<uint8_t> preset = std::nullopt;       // a verdict already cached for the tuple
    std::optional<uint8_t> cachedAfter = std::nullopt;  // the cached verdict expected afterwards
    bool expectAbsent = false;                          // no verdict may be cached
};

// Every classifier test runs with the trace print on and off: the constant
// changes the verified program, never a verdict.
class ClassifierTest : public ::testing::TestWithParam<bool> {
protected:
    // Each test loads its own objects, so groups, rules and cached verdicts from one test don't
    // reach the next. A failed load ends here with the loader's error text, before objs_ is used.
    void SetUp() override {
        auto o = SecGroupObjects::Load({.trace = GetParam()});
        ASSERT_TRUE(o) << o.error().text();
        objs_ = std::move(*o);
    }

    int run(Dir program, const std::vector<uint8_t>& data) {
        __sk_buff ctx;
        // The context is passed in whole, and the kernel's test run refuses a context with
        // non-zero values in fields it does not accept. Clearing it leaves ifindex as the only
        // field set.
        std::memset(&ctx, 0, sizeof(ctx));
        ctx.ifindex = kIfindex;
        // LIBBPF_OPTS also fills in the struct size and zeroes the options not named. One repeat
        // matters because the program writes to the cache: a second pass would be answered by the
        // verdict of the first.
        LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = data.data(), .data_size_in = static_cast<__u32>(data.size()),
                    .ctx_in = &ctx, .ctx_size_in = sizeof(ctx), .repeat = 1);
        const int fd = program == IN ? objs_->HandleVmInbound() : objs_->HandleVmOutbound();
        int err = bpf_prog_test_run_opts(fd, &opts);
        // err tells whether the run itself took place, while the verdict is in opts.retval. The
        // expectation doesn't stop the test, so a failed run also shows up in the caller's verdict
        // check.
        EXPECT_EQ(err, 0) << BpfErrorText(err);
        // retval is unsigned in the options struct; the cast makes it comparable with the signed
        // OK and SHOT.
        return static_cast<int>(opts.retval);
    }

    UniqueFd newCache(uint32_t sg) {
        // Type, key size and value size must agree with the template map of the container, or the
        // kernel refuses the insertion below. The size of 1024 entries is enough for the few
        // tuples a test caches.
        UniqueFd inner(bpf_map_create(BPF_MAP_TYPE_LRU_HASH, nullptr, sizeof(tuple_key), 1, 1024, nullptr));
        EXPECT_TRUE(inner);
        const int fd = inner.get();
        // The value given to a map of maps is a descriptor, from which the kernel takes its own
        // reference to the map. BPF_ANY replaces an earlier cache of the same group, so calling
        // this again for a group acts as a flush.
        EXPECT_EQ(bpf_map_update_elem(objs_->ConntrackContainer(), &sg, &fd, BPF_ANY), 0);
        // The caller keeps the descriptor to preset and inspect verdicts in the very map the
        // program uses.
        return inner;
    }

    std::unique_ptr<SecGroupObjects> objs_;
};

TEST_P(ClassifierTest, VerdictTable) {
    const Packet tcp{};
    // With no length given this is a 42-byte frame, the shortest complete UDP one.
    const Packet udp{.protocol = 17, .dport = 53};
    const Packet icmp{.protocol = 1};
    // Matches any packet in the IN direction. In the short-frame cases, anyAllow shows that a SHOT
    // comes from the frame check and not from a rule.
    const Rule anyDrop{IN, 0, "", "", 0, 0, DROP, 1};
    const Rule anyAllow{IN, 0, "", "", 0, 0, ALLOW, 1};
    // A case that sets neither cachedAfter nor expectAbsent checks the verdict alone. Lengths in
    // the truncation cases sit one byte below the minimum: TCP behind 8 bytes of options needs 14
    // + 28 + 20 = 62 bytes and gets 61, UDP behind 4 needs 14 + 24 + 8 = 46 and gets 45. An ihl of
    // 4 claims a 16-byte header, and an ihl of 15 claims 60 bytes, which would end at byte 74 of a
    // 40-byte frame.
    const std::vector<Case> cases = {
        // Interfaces and counts that switch filtering off.
        // The kernel's test run refuses frames under 14 bytes and IPv4 frames
        // without a whole IPv4 header, so truncated TCP stands for "too short".
        {.name = "unguarded interface passes a malformed frame",
         .rules = {anyDrop},
         .packet = {.length = 40},
         .program = IN,
         .want = OK,
         .guarded = false},
        {.name = "no count entry passes a short frame",
         .rules = {anyDrop},
         .packet = {.length = 40},
         .program = IN,
         .want = OK,
         .countEntries = false},
        {.name = "count 0 passes a short frame",
         .rules = {anyDrop},
         .packet = {.length = 40},
         .program = IN,
         .want = OK,
         .countIn = 0u},
        {.name = "IN rules do not filter the outbound program",
         .rules = {anyDrop},
         .packet = tcp,
         .program = OUT,
         .want = OK},
        // Short frames on a guarded interface.
        {.name = "TCP shorter than 54 bytes",
         .rules = {anyAllow},
         .packet = {.length = 53},
         .program = IN,
         .want = SHOT},
        {.name = "TCP of exactly 54 bytes",
         .rules = {anyAllow},
         .packet = tcp,
         .program = IN,
         .want = OK,
         .cachedAfter = ALLOW},
        {.name = "UDP shorter than 42 bytes",
         .rules = {anyAllow},
         .packet = {.protocol = 17, .length = 41},
         .program = IN,
         .want = SHOT},
        {.name = "UDP of exactly 42 bytes", .rules = {anyAllow}, .packet = udp, .program = IN, .want = OK},
        // Frames that are not filtered at all.
        {.name = "ARP passes",
         .rules = {anyDrop},
         .packet = {.ethertype = 0x0806, .length = 42},
         .program = IN,
         .want = OK},
        {.name = "IPv6 passes",
         .rules = {anyDrop},
         .packet = {.ethertype = 0x86DD, .length = 60},
         .program = IN,
         .want = OK},
        {.name = "VLAN-tagged passes",
         .rules = {anyDrop},
         .packet = {.ethertype = 0x8100, .length = 60},
         .program = IN,
         .want = OK},
        {.name = "GRE passes without a rule lookup or cache entry",
         .rules = {anyDrop},
         .packet = {.protocol = 47},
         .program = IN,
         .want = OK,
         .expectAbsent = true},
        // Matching.
        {.name = "exact 5-tuple rule",
         .rules = {{IN, 6, "10.0.0.1", "10.0.0.2", 40000, 80, ALLOW, 5}},
         .packet = tcp,
         .program = IN,
         .want = OK},
        {.name = "destination port only",
         .rules = {{IN, 6, "", "", 0, 80, ALLOW, 5}},
         .packet = tcp,
         .program = IN,
         .want = OK},
        {.name = "source address only, outbound",
         .rules = {{OUT, 0, "10.0.0.1", "", 0, 0, ALLOW, 5}},
         .packet = tcp,
         .program = OUT,
         .want = OK},
        {.name = "source port and destination address",
         .rules = {{IN, 6, "", "10.0.0.2", 40000, 0, ALLOW, 5}},
         .packet = tcp,
         .program = IN,
         .want = OK},
        {.name = "other port does not match: default drop",
         .rules = {{IN, 6, "", "", 0, 81, ALLOW, 5}},
         .packet = tcp,
         .program = IN,
         .want = SHOT,
         .cachedAfter = DROP},
        {.name = "other address does not match",
         .rules = {{IN, 6, "10.0.0.9", "", 0, 0, ALLOW, 5}},
         .packet = tcp,
         .program = IN,
         .want = SHOT},
        {.name = "ICMP matches a rule with ports 0",
         .rules = {{IN, 1, "", "", 0, 0, ALLOW, 5}},
         .packet = icmp,
         .program = IN,
         .want = OK},
        {.name = "ICMP does not match a port rule",
         .rules = {{IN, 0, "", "", 0, 22, ALLOW, 5}},
         .packet = icmp,
         .program = IN,
         .want = SHOT},
        {.name = "protocol 0 matches TCP",
         .rules = {{IN, 0, "", "", 0, 80, ALLOW, 5}},
         .packet = tcp,
         .program = IN,
         .want = OK},
        {.name = "protocol 0 matches UDP",
         .rules = {{IN, 0, "", "", 0, 53, ALLOW, 5}},
         .packet = udp,
         .program = IN,
         .want = OK},
        {.name = "protocol 0 matches ICMP",
         .rules = {{IN, 0, "", "10.0.0.2", 0, 0, ALLOW, 5}},
         .packet = icmp,
         .program = IN,
         .want = OK},
        {.name = "UDP rule does not match TCP",
         .rules = {{IN, 17, "", "", 0, 80, ALLOW, 5}},
         .packet = tcp,
         .program = IN,
         .want = SHOT},
        // Priorities.
        {.name = "equal priority: DROP beats ALLOW",
         .rules = {{IN, 6, "", "", 0, 80, ALLOW, 7}, {IN, 0, "", "", 0, 0, DROP, 7}},
         .packet = tcp,
         .program = IN,
         .want = SHOT,
         .cachedAfter = DROP},
        {.name = "equal priority: DROP beats ALLOW in the other lookup order",
         .rules = {{IN, 6, "", "", 0, 80, DROP, 7}, {IN, 0, "", "", 0, 0, ALLOW, 7}},
         .packet = tcp,
         .program = IN,
         .want = SHOT},
        {.name = "lower value wins over a DROP",
         .rules = {{IN, 6, "", "", 0, 80, ALLOW, 3}, {IN, 0, "", "", 0, 0, DROP, 4}},
         .packet = tcp,
         .program = IN,
         .want = OK},
        {.name = "priority 0 beats every other",
         .rules = {{IN, 0, "", "", 0, 0, ALLOW, 0}, {IN, 6, "", "", 0, 80, DROP, 1}},
         .packet = tcp,
         .program = IN,
         .want = OK},
        {.name = "priorities compare unsigned",
         .rules = {{IN, 0, "", "", 0, 0, DROP, 0x80000000u}, {IN, 6, "", "", 0, 80, ALLOW, 5}},
         .packet = tcp,
         .program = IN,
         .want = OK},
        {.name = "an action other than 0 or 1 drops",
         .rules = {{IN, 6, "", "", 0, 80, 5, 1}},
         .packet = tcp,
         .program = IN,
         .want = SHOT,
         .cachedAfter = 5},
        // The verdict cache.
        {.name = "no match: dropped and the DROP cached",
         .packet = tcp,
         .program = IN,
         .want = SHOT,
         .countIn = 1u,
         .cachedAfter = DROP},
        {.name = "cached DROP wins over a matching ALLOW rule",
         .rules = {anyAllow},
         .packet = tcp,
         .program = IN,
         .want = SHOT,
         .preset = DROP,
         .cachedAfter = DROP},
        {.name = "cached ALLOW wins over a matching DROP rule",
         .rules = {anyDrop},
         .packet = tcp,
         .program = IN,
         .want = OK,
         .preset = ALLOW,
         .cachedAfter = ALLOW},
        {.name = "corrupted cache value takes the slow path",
         .rules = {anyAllow},
         .packet = tcp,
         .program = IN,
         .want = OK,
         .preset = 7,
         .cachedAfter = ALLOW},
        {.name = "group without a cache: ALLOW",
         .rules = {{IN, 6, "", "", 0, 80, ALLOW, 1}},
         .packet = tcp,
         .program = IN,
         .want = OK,
         .cache = false},
        {.name = "group without a cache: default drop",
         .rules = {{IN, 6, "", "", 0, 81, ALLOW, 1}},
         .packet = tcp,
         .program = IN,
         .want = SHOT,
         .cache = false},
        // IPv4 options: the ports are those behind the whole header. The
        // options here are an end-of-list byte and three that a receiver
        // ignores, laid out so that a reader that skips no options sees
        // source port 7 and destination port 80.
        {.name = "options that spell an allowed port do not admit a denied one",
         .rules = {{IN, 6, "", "", 0, 80, ALLOW, 5}},
         .packet = {.dport = 8081, .options = {0x00, 0x07, 0x00, 0x50}},
         .program = IN,
         .want = SHOT,
         .cachedAfter = DROP},
        {.name = "UDP options that spell an allowed port do not admit a denied one",
         .rules = {{IN, 17, "", "", 0, 80, ALLOW, 5}},
         .packet = {.protocol = 17, .dport = 8081, .options = {0x00, 0x07, 0x00, 0x50}},
         .program = IN,
         .want = SHOT},
        {.name = "allowed port behind 40 bytes of options",
         .rules = {{IN, 6, "", "", 0, 80, ALLOW, 5}},
         .packet = {.options = std::vector<uint8_t>(40, 0x01)},
         .program = IN,
         .want = OK,
         .cachedAfter = ALLOW},
        {.name = "outbound: source port behind options",
         .rules = {{OUT, 17, "", "", 5353, 0, DROP, 5}, {OUT, 0, "", "", 0, 0, ALLOW, 9}},
         .packet = {.protocol = 17, .sport = 5353, .options = {0x01, 0x01, 0x01, 0x00}},
         .program = OUT,
         .want = SHOT},
        {.name = "TCP header cut short behind options",
         .rules = {{IN, 0, "", "", 0, 0, ALLOW, 5}},
         .packet = {.options = std::vector<uint8_t>(8, 0x01), .length = 14 + 28 + 19},
         .program = IN,
         .want = SHOT},
        {.name = "UDP header cut short behind options",
         .rules = {{IN, 0, "", "", 0, 0, ALLOW, 5}},
         .packet = {.protocol = 17, .options = std::vector<uint8_t>(4, 0x01), .length = 14 + 24 + 7},
         .program = IN,
         .want = SHOT},
        {.name = "header length field below 20 bytes",
         .rules = {{IN, 0, "", "", 0, 0, ALLOW, 5}},
         .packet = {.ihl = 4},
         .program = IN,
         .want = SHOT},
        {.name = "ICMP whose header length runs past the frame",
         .rules = {{IN, 0, "", "", 0, 0, ALLOW, 5}},
         .packet = {.protocol = 1, .ihl = 15, .length = 40},
         .program = IN,
         .want = SHOT},
        // Fragments: only the first one carries the ports.
        {.name = "first fragment is judged by its ports",
         .rules = {{IN, 6, "", "", 0, 80, ALLOW, 5}},
         .packet = {.moreFragments = true},
         .program = IN,
         .want = OK,
         .cachedAfter = ALLOW},
        {.name = "later fragment whose payload spells an allowed port is judged with ports 0",
         .rules = {{IN, 6, "", "", 0, 80, ALLOW, 5}},
         .packet = {.fragOffset = 185},
         .program = IN,
         .want = SHOT,
         .cachedAfter = DROP},
        {.name = "last fragment (no more-fragments bit) is judged with ports 0",
         .rules = {{IN, 17, "", "", 0, 53, ALLOW, 5}},
         .packet = {.protocol = 17, .dport = 53, .fragOffset = 1},
         .program = IN,
         .want = SHOT},
        {.name = "later fragment passes a rule that names no port",
         .rules = {{IN, 17, "10.0.0.1", "", 0, 0, ALLOW, 5}},
         .packet = {.protocol = 17, .fragOffset = 3, .moreFragments = true},
         .program = IN,
         .want = OK,
         .cachedAfter = ALLOW},
        {.name = "later fragment too short for a TCP header is not read as one",
         .rules = {{IN, 6, "", "", 0, 0, ALLOW, 5}},
         .packet = {.length = 14 + 20 + 8, .fragOffset = 185},
         .program = IN,
         .want = OK},
    };

    // Rules of earlier cases stay in the maps, but their keys carry another group id, so they
    // can't match. The first case uses group 101.
    uint32_t sg = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++sg;  // a group of its own for every case
        if (c.guarded) {
            ASSERT_EQ(bpf_map_update_elem(objs_->IfindexToSg(), &kIfindex, &sg, BPF_ANY), 0);
        } else {
            // Removes the mapping a previous case may have left. The result is ignored because
            // there may be nothing to delete, as in the first case.
            bpf_map_delete_elem(objs_->IfindexToSg(), &kIfindex);
        }
        uint32_t in = 0, out = 0;
        for (const auto& r : c.rules) {
            // Two rules of one case with the same match fields and direction would share a key,
            // and the later one would overwrite the earlier. The rules of a case must therefore
            // differ in more than action and priority.
            rule_key k = MakeRuleKey(sg, r.protocol, r.src, r.dst, r.sport, r.dport);
            rule_value v = MakeRuleValue(r.action, r.priority);
            ASSERT_EQ(bpf_map_update_elem(r.dir == IN ? objs_->SgRulesIn() : objs_->SgRulesOut(), &k, &v, BPF_ANY), 0);
            // Counts per direction, so a case with only IN rules writes 0 for OUT. That zero is
            // what lets the outbound program pass the packet.
            ++(r.dir == IN ? in : out);
        }
        if (c.countEntries) {
            uint32_t ci = c.countIn.value_or(in), co = c.countOut.value_or(out);
            ASSERT_EQ(bpf_map_update_elem(objs_->SgRuleCountIn(), &sg, &ci, BPF_ANY), 0);
            ASSERT_EQ(bpf_map_update_elem(objs_->SgRuleCountOut(), &sg, &co, BPF_ANY), 0);
        }
        // Stays empty when the group is to have no inner map; the cache checks after the run are
        // then skipped. A case with a preset must therefore keep cache set.
        UniqueFd cache;
        if (c.cache) cache = newCache(sg);
        // Built without looking at the frame bytes, so finding the entry after the run also proves
        // that the program parsed addresses, ports and protocol as expected.
        const tuple_key t = tupleOf(c.packet, c.program);
        if (c.preset) {
            // Must happen before the run, since the program is expected to find this verdict in
            // place of evaluating the rules.
            ASSERT_EQ(bpf_map_update_elem(cache.get(), &t, &*c.preset, BPF_ANY), 0);
        }

        EXPECT_EQ(run(c.program, frame(c.packet)), c.want);

        if (cache) {
            // No case expects 0xff, so a failed lookup, which leaves v untouched, can't pass for a
            // cached verdict.
            uint8_t v = 0xff;
            const bool present = bpf_map_lookup_elem(cache.get(), &t, &v) == 0;
            if (c.cachedAfter) {
                EXPECT_TRUE(present);
                EXPECT_EQ(v, *c.cachedAfter);
            }
            if (c.expectAbsent) {
                EXPECT_FALSE(present);
            }
        }
    }
}

// A cached verdict answers only the exact tuple, direction and interface it
// was taken for: what the OUT rules allowed (by default, everything) must not
// answer a check under the IN rules, whose default is to drop.
TEST_P(ClassifierTest, CacheAnswersOnlyTheTupleDirectionAndInterfaceItWasTakenFor) {
    const uint32_t sg = 9;
    ASSERT_EQ(bpf_map_update_elem(objs_->IfindexToSg(), &kIfindex, &sg, BPF_ANY), 0);
    // The counts match the rules written below: the inbound default and the port 80 rule make two,
    // the outbound default makes one. They must not be 0, or the programs would pass the frames
    // without filtering.
    const uint32_t two = 2, one = 1;
    ASSERT_EQ(bpf_map_update_elem(objs_->SgRuleCountIn(), &sg, &two, BPF_ANY), 0);
    ASSERT_EQ(bpf_map_update_elem(objs_->SgRuleCountOut(), &sg, &one, BPF_ANY), 0);
    // The default rules of a group, and one inbound port.
    rule_key inAny = MakeRuleKey(sg, 0, "", "", 0, 0), outAny = inAny;
    // Priority 10000 puts the defaults behind the port 80 rule with its 10. Inbound TCP to port 80
    // matches both rules and is allowed; inbound port 22 matches only the default and is dropped.
    rule_value drop = MakeRuleValue(DROP, 10000), allow = MakeRuleValue(ALLOW, 10000);
    ASSERT_EQ(bpf_map_update_elem(objs_->SgRulesIn(), &inAny, &drop, BPF_ANY), 0);
    ASSERT_EQ(bpf_map_update_elem(objs_->SgRulesOut(), &outAny, &allow, BPF_ANY), 0);
    rule_key web = MakeRuleKey(sg, 6, "", "", 0, 80);
    rule_value allowWeb = MakeRuleValue(ALLOW, 10);
    ASSERT_EQ(bpf_map_update_elem(objs_->SgRulesIn(), &web, &allowWeb, BPF_ANY), 0);
    UniqueFd cache = newCache(sg);
    // Returns nullopt for a missing entry, which keeps "nothing cached" apart from a cached
    // verdict of either kind.
    auto cached = [&](const tuple_key& t) -> std::optional<uint8_t> {
        uint8_t v = 0;
        if (bpf_map_lookup_elem(cache.get(), &t, &v) != 0) return std::nullopt;
        return v;
    };

    // A frame the guest sends (or forges) towards a neighbour's SSH port.
    const Packet ssh{.dport = 22};
    // The outbound run comes first, so that an ALLOW for these addresses and ports is already
    // cached when the inbound program sees the identical frame.
    EXPECT_EQ(run(OUT, frame(ssh)), OK);
    EXPECT_EQ(cached(tupleOf(ssh, OUT)), ALLOW);
    EXPECT_EQ(cached(tupleOf(ssh, IN)), std::nullopt);
    // The same tuple delivered to a guest of the group is judged by IN.
    EXPECT_EQ(run(IN, frame(ssh)), SHOT);
    EXPECT_EQ(cached(tupleOf(ssh, IN)), DROP);
    EXPECT_EQ(cached(tupleOf(ssh, OUT)), ALLOW);
    // The inbound DROP was stored beside the outbound ALLOW and did not replace it.
    EXPECT_EQ(run(OUT, frame(ssh)), OK);

    // An ALLOW cached on another interface answers nothing here.
    const Packet other{.sport = 40001, .dport = 22};
    const uint8_t allowed = ALLOW;
    // Differs from the key of the coming run in the interface alone: 1 + 41 = 42 instead of 1.
    const tuple_key elsewhere = tupleOf(other, IN, kIfindex + 41);
    ASSERT_EQ(bpf_map_update_elem(cache.get(), &elsewhere, &allowed, BPF_ANY), 0);
    // Port 22 has no inbound allow rule, so OK here could come only from the entry of interface
    // 42.
    EXPECT_EQ(run(IN, frame(other)), SHOT);

    // Per exact tuple: the allowed port is cached, another source port is
    // evaluated anew, and the flush makes the rules count again.
    const Packet http{};
    EXPECT_EQ(run(IN, frame(http)), OK);
    EXPECT_EQ(cached(tupleOf(http, IN)), ALLOW);
    // Takes away the rule behind the cached ALLOW but leaves the cache alone. The next run still
    // answers OK from the cache, while source port 40002 forms a new tuple and falls to the
    // default drop.
    ASSERT_EQ(bpf_map_delete_elem(objs_->SgRulesIn(), &web), 0);
    EXPECT_EQ(run(IN, frame(http)), OK);
    EXPECT_EQ(run(IN, frame(Packet{.sport = 40002})), SHOT);
    // Puts an empty inner map in place of the old one. The same HTTP frame is now evaluated
    // against the remaining rules and dropped.
    cache = newCache(sg);
    EXPECT_EQ(run(IN, frame(http)), SHOT);
}

// The trace constant reaches the verified program: switched off, the print
// calls are gone from it, not merely skipped.
TEST(ClassifierTrace, OffRemovesThePrintCallsFromTheLoadedPrograms) {
    // Counts the call instructions in a loaded program as the kernel holds it after verification.
    // It asks twice: first for the program's length, then for the instructions, with a buffer of
    // that size.
    auto calls = [](int progFd) {
        bpf_prog_info info;
        std::memset(&info, 0, sizeof(info));
        __u32 len = sizeof(info);
        EXPECT_EQ(bpf_obj_get_info_by_fd(progFd, &info, &len), 0);
        std::vector<bpf_insn> insns(info.xlated_prog_len / sizeof(bpf_insn));
        // The first answer also filled in lengths and counts for other arrays. Left in place with
        // null pointers, they would ask the kernel to copy those arrays out too, and the second
        // query would fail.
        std::memset(&info, 0, sizeof(info));
        info.xlated_prog_len = static_cast<__u32>(insns.size() * sizeof(bpf_insn));
        info.xlated_prog_insns = reinterpret_cast<__u64>(insns.data());
        len = sizeof(info);
        EXPECT_EQ(bpf_obj_get_info_by_fd(progFd, &info, &len), 0);
        // Helper calls and calls between BPF functions share this opcode, so the total holds more
        // than prints. Only the difference between the two builds is meaningful.
        return std::count_if(insns.begin(), insns.end(),
                             [](const bpf_insn& i) { return i.code == (BPF_JMP | BPF_CALL); });
    };
    auto on = SecGroupObjects::Load({.trace = true});
    auto off = SecGroupObjects::Load({.trace = false});
    ASSERT_TRUE(on && off);
    // Five verdicts print, so five calls at least go.
    EXPECT_GE(calls((*on)->HandleVmInbound()), calls((*off)->HandleVmInbound()) + 5);
    EXPECT_GE(calls((*on)->HandleVmOutbound()), calls((*off)->HandleVmOutbound()) + 5);
}

TEST_P(ClassifierTest, ObjectHoldsExactlyTheDeclaredMaps) {
    // A copy of the names is edited: the constants' map is taken out, then the rest is sorted, so
    // the comparison doesn't depend on the order in which the maps are listed.
    auto names = objs_->MapNames();
    // Besides the declared maps, only the read-only data of the constants.
    auto rodata = std::find_if(names.begin(), names.end(),
                               [](const std::string& n) { return n.size() > 7 && n.ends_with(".rodata"); });
    // Has to stop the test on failure, because erasing the end iterator on the next line would be
    // undefined.
    ASSERT_NE(rodata, names.end());
    names.erase(rodata);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"conntrack_container", "ifindex_to_sg", "inner_conntrack_tpl",
                                        "sg_rule_count_in", "sg_rule_count_out", "sg_rules_in", "sg_rules_out"}));
    bpf_map_info info;
    std::memset(&info, 0, sizeof(info));
    // The length is both input and output: it tells the kernel how much room there is and comes
    // back as the amount filled in. It is therefore set again before the second query.
    __u32 len = sizeof(info);
    ASSERT_EQ(bpf_obj_get_info_by_fd(objs_->InnerConntrackTpl(), &info, &len), 0);
    // Type, key size and value size here are what newCache() has to reproduce for its maps to be
    // accepted into the container.
    EXPECT_EQ(info.type, BPF_MAP_TYPE_LRU_HASH);
    EXPECT_EQ(info.key_size, sizeof(tuple_key));
    EXPECT_EQ(info.value_size, 1u);
    EXPECT_EQ(info.max_entries, 262144u);
    std::memset(&info, 0, sizeof(info));
    len = sizeof(info);
    ASSERT_EQ(bpf_obj_get_info_by_fd(objs_->SgRulesIn(), &info, &len), 0);
    // 20 bytes are a 4-byte group id, two 4-byte addresses, two 2-byte ports, the protocol byte
    // and 3 bytes of padding.
    EXPECT_EQ(info.key_size, 20u);
    EXPECT_EQ(info.value_size, 8u);
    EXPECT_EQ(info.max_entries, 65536u);
}

// Bool() yields false and true, and the name generator turns them into the suffixes Off and On, so
// a failure names the trace setting it occurred under.
INSTANTIATE_TEST_SUITE_P(Trace, ClassifierTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// Checks that text becomes wire-order address bytes, with 0 for anything that isn't a plain or
// IPv4-mapped IPv4 address, and then checks the key layout byte by byte.
TEST(RuleCodec, IpToUint32) {
    struct {
        const char* text;
        const char* want;  // the IPv4 address whose wire bytes are expected, or "" for 0
    } cases[] = {
        {"", ""},
        {"0.0.0.0", ""},
        {"192.168.1.20", "192.168.1.20"},
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"2001:db8::1", ""},
        {"not an address", ""},
        {"10.0.0.1/24", ""},
        {"010.0.0.1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t want = 0;
        // inet_pton stores the address in network order, so the comparison holds for any host byte
        // order. For an empty expectation, want stays 0.
        if (*c.want) inet_pton(AF_INET, c.want, &want);
        EXPECT_EQ(IpToUint32(c.text), want);
    }
    rule_key k = MakeRuleKey(7, 6, "10.0.0.1", "", 443, 0);
    // Looking at raw bytes catches a byte-order mistake that comparing integer fields could hide:
    // port 443 is 0x01bb and must appear as 1 followed by 187.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&k);
    EXPECT_EQ(k.sg_id, 7u);
    EXPECT_EQ(b[4], 10);
    EXPECT_EQ(b[7], 1);
    EXPECT_EQ(b[12], 443 >> 8);
    EXPECT_EQ(b[13], 443 & 0xff);
    EXPECT_EQ(b[16], 6);
    // The OR is 0 only if all three padding bytes are 0. They take part in the map's key
    // comparison, so a stray value would keep a packet from finding its rule.
    EXPECT_EQ(b[17] | b[18] | b[19], 0);
}

}  // namespace
}  // namespace vantrel::secgroup
