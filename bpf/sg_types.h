#ifndef VANTREL_BPF_SG_TYPES_H
#define VANTREL_BPF_SG_TYPES_H
/*
 * Map keys and values of the security-group classifier, shared by the BPF
 * program (C, clang -target bpf) and the agent (C++). The layouts are the
 * kernel-facing contract: every byte of a key is hashed, so padding is
 * explicit and must be written as zero.
 *
 * Addresses and ports are in network byte order, exactly as on the wire;
 * group ids and priorities in host byte order.
 */

#include <linux/types.h>

#ifdef __cplusplus
#include <cstddef>
#define SG_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#define SG_OFFSETOF(type, field) offsetof(type, field)
#else
#define SG_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#define SG_OFFSETOF(type, field) __builtin_offsetof(type, field)
#endif

/* Program results. */
#define SG_TC_ACT_OK 0
#define SG_TC_ACT_SHOT 2

/* Rule and cache actions, one byte. */
#define SG_ACTION_DROP 0
#define SG_ACTION_ALLOW 1

/* Map sizes. */
#define SG_MAX_GROUPS 1024
#define SG_MAX_RULES 65536
#define SG_CONNTRACK_ENTRIES 262144

/* A rule of one group and direction; zero in a match field means "any". */
struct rule_key {
    __u32 sg_id;
    __u32 src_ip;
    __u32 dst_ip;
    __u16 src_port;
    __u16 dst_port;
    __u8 protocol;
    __u8 pad[3];
};

/* Lower priority wins; on equal priority DROP beats ALLOW. */
struct rule_value {
    __u32 priority;
    __u8 action;
    __u8 pad[3];
};

/* Hook a verdict was taken on: the direction of the group's rules. */
#define SG_DIR_OUT 0
#define SG_DIR_IN 1

/*
 * Key of a group's verdict cache: the exact 5-tuple of a packet, and where it
 * was judged (direction and interface). A verdict taken under the OUT rules
 * must never answer a check under the IN rules, so the direction is part of
 * the key; the interface keeps one guest's cached flows apart from another's
 * even when they share a group.
 */
struct tuple_key {
    __u32 src_ip;
    __u32 dst_ip;
    __u16 src_port;
    __u16 dst_port;
    __u8 protocol;
    __u8 direction;
    __u8 pad[2];
    __u32 ifindex;
};

SG_STATIC_ASSERT(sizeof(struct rule_key) == 20, "rule_key is 20 bytes");
SG_STATIC_ASSERT(SG_OFFSETOF(struct rule_key, sg_id) == 0, "rule_key.sg_id at 0");
SG_STATIC_ASSERT(SG_OFFSETOF(struct rule_key, src_ip) == 4, "rule_key.src_ip at 4");
SG_STATIC_ASSERT(SG_OFFSETOF(struct rule_key, dst_ip) == 8, "rule_key.dst_ip at 8");
SG_STATIC_ASSERT(SG_OFFSETOF(struct rule_key, src_port) == 12, "rule_key.src_port at 12");
SG_STATIC_ASSERT(SG_OFFSETOF(struct rule_key, dst_port) == 14, "rule_key.dst_port at 14");
SG_STATIC_ASSERT(SG_OFFSETOF(struct rule_key, protocol) == 16, "rule_key.protocol at 16");
SG_STATIC_ASSERT(SG_OFFSETOF(struct rule_key, pad) == 17, "rule_key.pad at 17");

SG_STATIC_ASSERT(sizeof(struct rule_value) == 8, "rule_value is 8 bytes");
SG_STATIC_ASSERT(SG_OFFSETOF(struct rule_value, priority) == 0, "rule_value.priority at 0");
SG_STATIC_ASSERT(SG_OFFSETOF(struct rule_value, action) == 4, "rule_value.action at 4");
SG_STATIC_ASSERT(SG_OFFSETOF(struct rule_value, pad) == 5, "rule_value.pad at 5");

SG_STATIC_ASSERT(sizeof(struct tuple_key) == 20, "tuple_key is 20 bytes");
SG_STATIC_ASSERT(SG_OFFSETOF(struct tuple_key, src_ip) == 0, "tuple_key.src_ip at 0");
SG_STATIC_ASSERT(SG_OFFSETOF(struct tuple_key, dst_ip) == 4, "tuple_key.dst_ip at 4");
SG_STATIC_ASSERT(SG_OFFSETOF(struct tuple_key, src_port) == 8, "tuple_key.src_port at 8");
SG_STATIC_ASSERT(SG_OFFSETOF(struct tuple_key, dst_port) == 10, "tuple_key.dst_port at 10");
SG_STATIC_ASSERT(SG_OFFSETOF(struct tuple_key, protocol) == 12, "tuple_key.protocol at 12");
SG_STATIC_ASSERT(SG_OFFSETOF(struct tuple_key, direction) == 13, "tuple_key.direction at 13");
SG_STATIC_ASSERT(SG_OFFSETOF(struct tuple_key, pad) == 14, "tuple_key.pad at 14");
SG_STATIC_ASSERT(SG_OFFSETOF(struct tuple_key, ifindex) == 16, "tuple_key.ifindex at 16");

#endif /* VANTREL_BPF_SG_TYPES_H */
