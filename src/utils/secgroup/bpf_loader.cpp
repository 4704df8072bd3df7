/*
 * Turns the embedded classifier into loaded programs and maps whose descriptors SecGroupObjects
 * hands out. Order matters in Load: program types and constants can only change between open and
 * load, and descriptors exist only after the load, so binding by name comes last. The lookup
 * helpers report a missing name and a missing descriptor as separate errors. The descriptors are
 * borrowed from the libbpf object, so a caller must neither close one nor use it after its
 * SecGroupObjects is gone.
 */
#include "utils/secgroup/bpf_loader.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "bpf_secgroup_object.h"
#include "core/log.h"

namespace vantrel::secgroup {

namespace {

// libbpf's own diagnostics (verifier log included) go to the standard log;
// its debug chatter does not.
int forwardLibbpfLog(enum libbpf_print_level level, const char* format, va_list args) {
    if (level == LIBBPF_DEBUG) return 0;
    char line[2048];
    // A message longer than 2047 bytes is cut and still NUL-terminated, so only the beginning of a
    // long verifier log is written; n is the uncut length.
    int n = std::vsnprintf(line, sizeof(line), format, args);
    log::Write(std::string("libbpf: ") + line);
    return n;
}

Result<int> mapFd(bpf_object* obj, const char* name) {
    bpf_map* m = bpf_object__find_map_by_name(obj, name);
    if (m == nullptr) return Failf("BPF 对象中缺少 map {}", name);
    int fd = bpf_map__fd(m);
    if (fd < 0) return Failf("map {} 未创建: {}", name, BpfErrorText(fd));
    return fd;
}

Result<int> progFd(bpf_object* obj, const char* name) {
    bpf_program* p = bpf_object__find_program_by_name(obj, name);
    if (p == nullptr) return Failf("BPF 对象中缺少程序 {}", name);
    int fd = bpf_program__fd(p);
    if (fd < 0) return Failf("程序 {} 未加载: {}", name, BpfErrorText(fd));
    return fd;
}

// Writes one byte-sized constant (a `const volatile` global of the program)
// into the object's read-only data before the load; the verifier then treats
// it as a known value.
Status setConstant(bpf_object* obj, const char* name, uint8_t value) {
    // The object's BTF describes .rodata as a data section that lists each variable's offset and
    // size, which leads from the name to the byte to change. A variable at offset 4 is bytes[4] of
    // the map's initial image.
    const btf* types = bpf_object__btf(obj);
    bpf_map* rodata = bpf_object__find_map_by_name(obj, ".rodata");
    if (types == nullptr || rodata == nullptr) return Failf("BPF 对象中缺少常量 {}", name);
    const int sec = btf__find_by_name_kind(types, ".rodata", BTF_KIND_DATASEC);
    if (sec < 0) return Failf("BPF 对象中缺少常量 {}", name);
    const btf_type* datasec = btf__type_by_id(types, static_cast<__u32>(sec));
    const btf_var_secinfo* var = btf_var_secinfos(datasec);
    for (int i = 0; i < btf_vlen(datasec); ++i, ++var) {
        const btf_type* v = btf__type_by_id(types, var->type);
        if (std::strcmp(btf__name_by_offset(types, v->name_off), name) != 0) continue;
        size_t size = 0;
        const auto* data = static_cast<const uint8_t*>(bpf_map__initial_value(rodata, &size));
        // Only a one-byte variable is accepted: a wider one would have just one of its bytes
        // replaced. The offset must also lie inside the image.
        if (data == nullptr || var->size != 1 || var->offset >= size) return Failf("BPF 常量 {} 无法设置", name);
        // libbpf takes a replacement image only at its full size, so the whole of it is copied,
        // one byte changed and all handed back.
        std::vector<uint8_t> bytes(data, data + size);
        bytes[var->offset] = value;
        if (int err = bpf_map__set_initial_value(rodata, bytes.data(), bytes.size()); err != 0)
            return Failf("BPF 常量 {} 无法设置: {}", name, BpfErrorText(err));
        return {};
    }
    return Failf("BPF 对象中缺少常量 {}", name);
}

}  // namespace

// Accepts either sign, because libbpf returns negative codes while errno is positive: -2 and 2
// give the same text.
std::string BpfErrorText(int err) {
    if (err < 0) err = -err;
    return std::strerror(err);
}

Result<std::unique_ptr<SecGroupObjects>> SecGroupObjects::Load(const ClassifierOptions& options) {
    static std::once_flag printSet;
    std::call_once(printSet, [] { libbpf_set_print(forwardLibbpfLog); });

    LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = "bpf_secgroup");
    BpfObjectPtr obj(bpf_object__open_mem(vantrel_bpf_secgroup_object, vantrel_bpf_secgroup_object_size, &opts));
    if (!obj) return Failf("can't load bpf: {}", BpfErrorText(errno));

    bpf_program* prog = nullptr;
    bpf_object__for_each_program(prog, obj.get()) {
        if (int err = bpf_program__set_type(prog, BPF_PROG_TYPE_SCHED_CLS); err != 0)
            return Failf("设置程序类型失败: {}", BpfErrorText(err));
    }
    if (auto st = setConstant(obj.get(), "sg_trace_enabled", options.trace ? 1 : 0); !st) return Fail(st.error());
    if (int err = bpf_object__load(obj.get()); err != 0) return Failf("加载 BPF 对象失败: {}", BpfErrorText(err));

    // The object changes owner before the binding starts, so each early return below destroys it
    // and closes what was loaded.
    std::unique_ptr<SecGroupObjects> o(new SecGroupObjects(std::move(obj)));
    bpf_object* raw = o->obj_.get();
    struct {
        int* fd;
        const char* name;
    } maps[] = {
        {&o->conntrackContainer_, "conntrack_container"},
        {&o->ifindexToSg_, "ifindex_to_sg"},
        {&o->innerConntrackTpl_, "inner_conntrack_tpl"},
        {&o->sgRuleCountIn_, "sg_rule_count_in"},
        {&o->sgRuleCountOut_, "sg_rule_count_out"},
        {&o->sgRulesIn_, "sg_rules_in"},
        {&o->sgRulesOut_, "sg_rules_out"},
    };
    for (auto& m : maps) {
        auto fd = mapFd(raw, m.name);
        if (!fd) return Fail(fd.error());
        *m.fd = *fd;
    }
    auto in = progFd(raw, "handle_vm_inbound");
    if (!in) return Fail(in.error());
    auto out = progFd(raw, "handle_vm_outbound");
    if (!out) return Fail(out.error());
    o->progInbound_ = *in;
    o->progOutbound_ = *out;
    return o;
}

// The names are copied, so the list may outlive the object.
std::vector<std::string> SecGroupObjects::MapNames() const {
    std::vector<std::string> names;
    bpf_map* m = nullptr;
    bpf_object__for_each_map(m, obj_.get()) names.emplace_back(bpf_map__name(m));
    return names;
}

}  // namespace vantrel::secgroup
