// SPDX-License-Identifier: GPL-2.0
/*
 * Security-group classifier for the host-side interface of guest NICs.
 *
 * Two tc programs, run in direct-action mode from the clsact discipline:
 * handle_vm_outbound on tc ingress (frames the guest sends, the group's OUT
 * rules) and handle_vm_inbound on tc egress (frames delivered to the guest,
 * the group's IN rules). Each IPv4 TCP/UDP/ICMP packet is matched against
 * the group's rules (exact value or 0 for any, per field) and the verdict is
 * cached per exact 5-tuple, direction and interface in the group's inner LRU
 * map. The agent replaces a group's inner map whenever the group's policy
 * changes.
 *
 * Ports are read where the IPv4 header length says the transport header
 * begins. A fragment other than the first carries no transport header: it is
 * judged with ports 0, so only rules that name no port can admit it.
 *
 * A cached flow costs three map lookups (interface, cache container, cache);
 * the group's rule count is read only where the cache has no verdict or the
 * frame cannot be read.
 *
 * Everything is forced inline and nothing loops, so that the verifier
 * accepts the program as one straight path.
 */

#include <linux/bpf.h>
#include <linux/types.h>

#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "sg_types.h"

#define ETH_HLEN_ 14
#define ETH_P_IPV4_ 0x0800
#define IPV4_MIN_HLEN 20
#define IPV4_MIN_LEN (ETH_HLEN_ + IPV4_MIN_HLEN)
#define IPV4_OFFSET_MASK 0x1fff /* fragment offset bits of frag_off */
#define TCP_HLEN 20
#define UDP_HLEN 8
#define PROTO_ICMP 1
#define PROTO_TCP 6
#define PROTO_UDP 17

char LICENSE[] SEC("license") = "GPL";

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, SG_MAX_GROUPS);
    __type(key, __u32);
    __type(value, __u32);
} ifindex_to_sg SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, SG_MAX_GROUPS);
    __type(key, __u32);
    __type(value, __u32);
} sg_rule_count_in SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, SG_MAX_GROUPS);
    __type(key, __u32);
    __type(value, __u32);
} sg_rule_count_out SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, SG_MAX_RULES);
    __type(key, struct rule_key);
    __type(value, struct rule_value);
} sg_rules_in SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, SG_MAX_RULES);
    __type(key, struct rule_key);
    __type(value, struct rule_value);
} sg_rules_out SEC(".maps");

struct conntrack_map {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, SG_CONNTRACK_ENTRIES);
    __type(key, struct tuple_key);
    __type(value, __u8);
};

struct conntrack_map inner_conntrack_tpl SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH_OF_MAPS);
    __uint(max_entries, SG_MAX_GROUPS);
    __type(key, __u32);
    __array(values, struct conntrack_map);
} conntrack_container SEC(".maps");

/*
 * Whether each verdict is printed to the kernel trace buffer. The agent sets
 * it before the load; the value is then a constant of the verified program,
 * so with 0 the verifier removes the trace calls altogether.
 */
const volatile __u8 sg_trace_enabled = 1;

/* The trace texts live on the stack, so that they need no string section. */
#define sg_trace(text, ...)                                             \
    ({                                                                  \
        if (sg_trace_enabled) {                                         \
            char fmt__[] = text;                                        \
            bpf_trace_printk(fmt__, sizeof(fmt__), ##__VA_ARGS__);      \
        }                                                               \
    })

static __always_inline void evaluate_rule(__u32 is_ingress, struct rule_key *key, __u32 *best_pri,
                                          __u8 *best_act, int *found)
{
    struct rule_value *v = is_ingress ? bpf_map_lookup_elem(&sg_rules_in, key)
                                      : bpf_map_lookup_elem(&sg_rules_out, key);
    if (!v)
        return;
    if (!*found || v->priority < *best_pri) {
        *best_pri = v->priority;
        *best_act = v->action;
        *found = 1;
    } else if (v->priority == *best_pri && v->action == SG_ACTION_DROP) {
        *best_act = SG_ACTION_DROP;
    }
}

static __always_inline void evaluate_port_combinations(__u32 is_ingress, struct rule_key *key, __u16 sport,
                                                       __u16 dport, __u32 *best_pri, __u8 *best_act,
                                                       int *found)
{
    key->src_port = sport;
    key->dst_port = dport;
    evaluate_rule(is_ingress, key, best_pri, best_act, found);
    key->src_port = 0;
    key->dst_port = dport;
    evaluate_rule(is_ingress, key, best_pri, best_act, found);
    key->src_port = sport;
    key->dst_port = 0;
    evaluate_rule(is_ingress, key, best_pri, best_act, found);
    key->src_port = 0;
    key->dst_port = 0;
    evaluate_rule(is_ingress, key, best_pri, best_act, found);
}

static __always_inline void evaluate_ip_combinations(__u32 is_ingress, struct rule_key *key, __u32 saddr,
                                                     __u32 daddr, __u16 sport, __u16 dport, __u32 *best_pri,
                                                     __u8 *best_act, int *found)
{
    key->src_ip = saddr;
    key->dst_ip = daddr;
    evaluate_port_combinations(is_ingress, key, sport, dport, best_pri, best_act, found);
    key->src_ip = 0;
    key->dst_ip = daddr;
    evaluate_port_combinations(is_ingress, key, sport, dport, best_pri, best_act, found);
    key->src_ip = saddr;
    key->dst_ip = 0;
    evaluate_port_combinations(is_ingress, key, sport, dport, best_pri, best_act, found);
    key->src_ip = 0;
    key->dst_ip = 0;
    evaluate_port_combinations(is_ingress, key, sport, dport, best_pri, best_act, found);
}

/* What parse_packet made of a frame. */
#define PACKET_FILTERED 0   /* IPv4 TCP, UDP or ICMP: the tuple is filled in */
#define PACKET_UNFILTERED 1 /* not IPv4, or another IP protocol: passes */
#define PACKET_MALFORMED 2  /* too short for the headers it announces */

/*
 * Fills the 5-tuple of `tuple` (zeroed by the caller) from the frame. The
 * ports are those of the transport header behind the whole IPv4 header,
 * options included; a fragment other than the first has none (ports 0).
 */
static __always_inline int parse_packet(struct __sk_buff *skb, struct tuple_key *tuple)
{
    void *data = (void *)(long)skb->data;
    void *data_end = (void *)(long)skb->data_end;
    __u8 *frame = data;

    if (data + ETH_HLEN_ > data_end)
        return PACKET_MALFORMED;
    if (*(__u16 *)(frame + 12) != bpf_htons(ETH_P_IPV4_))
        return PACKET_UNFILTERED;

    if (data + IPV4_MIN_LEN > data_end)
        return PACKET_MALFORMED;
    __u8 protocol = frame[23];
    if (protocol != PROTO_TCP && protocol != PROTO_UDP && protocol != PROTO_ICMP)
        return PACKET_UNFILTERED;
    tuple->src_ip = *(__u32 *)(frame + 26);
    tuple->dst_ip = *(__u32 *)(frame + 30);
    tuple->protocol = protocol;

    __u32 ihl = frame[ETH_HLEN_] & 0x0f;
    if (ihl * 4 < IPV4_MIN_HLEN)
        return PACKET_MALFORMED;
    __u8 *l4 = frame + ETH_HLEN_ + ihl * 4;
    if ((void *)l4 > data_end)
        return PACKET_MALFORMED;
    if (protocol == PROTO_ICMP || (*(__u16 *)(frame + 20) & bpf_htons(IPV4_OFFSET_MASK)) != 0)
        return PACKET_FILTERED;
    if ((void *)l4 + (protocol == PROTO_TCP ? TCP_HLEN : UDP_HLEN) > data_end)
        return PACKET_MALFORMED;
    tuple->src_port = *(__u16 *)l4;
    tuple->dst_port = *(__u16 *)(l4 + 2);
    return PACKET_FILTERED;
}

/* Whether the group has rules in this direction; without any, the direction
 * is not filtered at all. */
static __always_inline int has_rules(__u32 is_ingress, __u32 sg_id)
{
    __u32 *count = is_ingress ? bpf_map_lookup_elem(&sg_rule_count_in, &sg_id)
                              : bpf_map_lookup_elem(&sg_rule_count_out, &sg_id);
    return count && *count != 0;
}

static __always_inline int validate_traffic(struct __sk_buff *skb, __u32 is_ingress)
{
    __u32 ifindex = skb->ifindex;
    __u32 *sg = bpf_map_lookup_elem(&ifindex_to_sg, &ifindex);
    if (!sg)
        return SG_TC_ACT_OK;
    __u32 sg_id = *sg;

    struct tuple_key tuple;
    __builtin_memset(&tuple, 0, sizeof(tuple));
    const int parsed = parse_packet(skb, &tuple);
    if (parsed == PACKET_UNFILTERED)
        return SG_TC_ACT_OK;
    if (parsed == PACKET_MALFORMED)
        return has_rules(is_ingress, sg_id) ? SG_TC_ACT_SHOT : SG_TC_ACT_OK;
    tuple.direction = is_ingress ? SG_DIR_IN : SG_DIR_OUT;
    tuple.ifindex = ifindex;

    /*
     * Fast path: the verdict cached for this tuple, direction and interface.
     * Verdicts are only cached while the direction has rules, and every
     * change of a group's rule count replaces the group's cache, so a cached
     * verdict needs no look at the count.
     */
    void *cache = bpf_map_lookup_elem(&conntrack_container, &sg_id);
    if (cache) {
        __u8 *cached = bpf_map_lookup_elem(cache, &tuple);
        if (cached) {
            if (*cached == SG_ACTION_ALLOW) {
                sg_trace("[Fast-Path] ALLOW by Conntrack. SG:%d\n", sg_id);
                return SG_TC_ACT_OK;
            }
            if (*cached == SG_ACTION_DROP) {
                sg_trace("[Fast-Path] DROPPED by Conntrack (Negative Cache). SG:%d\n", sg_id);
                return SG_TC_ACT_SHOT;
            }
        }
    }

    if (!has_rules(is_ingress, sg_id))
        return SG_TC_ACT_OK;

    const __u32 saddr = tuple.src_ip, daddr = tuple.dst_ip;
    const __u16 sport = tuple.src_port, dport = tuple.dst_port;
    const __u8 protocol = tuple.protocol;

    /* Slow path: all 32 combinations, first with the packet's protocol, then
     * with protocol 0 (any). */
    struct rule_key key;
    __builtin_memset(&key, 0, sizeof(key));
    key.sg_id = sg_id;
    __u32 best_pri = 0;
    __u8 best_act = SG_ACTION_DROP;
    int found = 0;

    key.protocol = protocol;
    evaluate_ip_combinations(is_ingress, &key, saddr, daddr, sport, dport, &best_pri, &best_act, &found);
    key.protocol = 0;
    evaluate_ip_combinations(is_ingress, &key, saddr, daddr, sport, dport, &best_pri, &best_act, &found);

    if (found) {
        if (cache)
            bpf_map_update_elem(cache, &tuple, &best_act, BPF_ANY);
        if (best_act == SG_ACTION_ALLOW) {
            sg_trace("[Slow-Path] ALLOW by Rule. Cached.\n");
            return SG_TC_ACT_OK;
        }
        sg_trace("[Slow-Path] DROPPED by Rule. Cached.\n");
        return SG_TC_ACT_SHOT;
    }

    __u8 drop = SG_ACTION_DROP;
    if (cache)
        bpf_map_update_elem(cache, &tuple, &drop, BPF_ANY);
    sg_trace("[Slow-Path] DROPPED by Default. Cached.\n");
    return SG_TC_ACT_SHOT;
}

SEC("tc_ingress")
int handle_vm_outbound(struct __sk_buff *skb)
{
    return validate_traffic(skb, 0);
}

SEC("tc_egress")
int handle_vm_inbound(struct __sk_buff *skb)
{
    return validate_traffic(skb, 1);
}
