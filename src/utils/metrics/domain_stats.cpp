/*
 * Fetches the counters of the active guests in one libvirt call and turns each returned record
 * into a DomainCounters. FetchDomainStats runs the call on the executor and hands back a
 * CallResult, which carries the records together with any error. The caller's thread then walks
 * the records, parses each one with ParseDomainStats and adds the guest's name. Names and numbers
 * are copied out before the records are freed. The process-wide call counter is the only state
 * kept between calls.
 */
#include "utils/metrics/domain_stats.h"

#include <atomic>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "utils/libvirt/error.h"
#include "utils/metrics/call_within.h"

namespace vantrel::metrics {
namespace {

// Owns the record list of one bulk call; freeing it also releases each
// record's domain handle.
struct RecordList {
    virDomainStatsRecordPtr* records = nullptr;
    RecordList() = default;
    explicit RecordList(virDomainStatsRecordPtr* r) : records(r) {}
    // The source is left null, so two RecordLists never free the same array.
    RecordList(RecordList&& o) noexcept : records(std::exchange(o.records, nullptr)) {}
    RecordList& operator=(RecordList&& o) noexcept {
        // Without this check a self-assignment would free the very list it is meant to keep.
        if (this != &o) {
            reset();
            records = std::exchange(o.records, nullptr);
        }
        return *this;
    }
    RecordList(const RecordList&) = delete;
    RecordList& operator=(const RecordList&) = delete;
    ~RecordList() { reset(); }
    void reset() {
        if (records) virDomainStatsRecordListFree(records);
        records = nullptr;
    }
};

// List and error travel together, so a result that nobody collects still frees its records when it
// is destroyed.
struct CallResult {
    RecordList list;
    std::optional<Error> error;
};

// Signed values below zero become 0; a plain cast would turn -1 into 18446744073709551615. Types
// without a case, such as strings and doubles, also give 0.
uint64_t unsignedValue(const virTypedParameter& p) {
    switch (p.type) {
        case VIR_TYPED_PARAM_ULLONG:
            return p.value.ul;
        case VIR_TYPED_PARAM_UINT:
            return p.value.ui;
        case VIR_TYPED_PARAM_LLONG:
            return p.value.l < 0 ? 0 : static_cast<uint64_t>(p.value.l);
        case VIR_TYPED_PARAM_INT:
            return p.value.i < 0 ? 0 : static_cast<uint64_t>(p.value.i);
        default:
            return 0;
    }
}

// "<group>.<n>.<rest>" -> n and rest.
bool indexed(std::string_view field, std::string_view group, size_t& index, std::string_view& rest) {
    // The length test comes first because field[group.size()] is read in the same condition.
    if (field.size() <= group.size() + 1 || field.substr(0, group.size()) != group || field[group.size()] != '.')
        return false;
    field.remove_prefix(group.size() + 1);
    const auto dot = field.find('.');
    // Totals have no second dot and stop here: "net.count" is refused, while "net.0.name" gives
    // index 0 and rest "name".
    if (dot == std::string_view::npos || dot == 0) return false;
    auto [end, ec] = std::from_chars(field.data(), field.data() + dot, index);
    // The number must reach exactly to the dot, so "1x" is refused, as is one too large for
    // size_t. `index` may have been written even then; use it only after true.
    if (ec != std::errc() || end != field.data() + dot) return false;
    rest = field.substr(dot + 1);
    return true;
}

std::atomic<uint64_t> g_bulkCalls{0};

}  // namespace

uint64_t BulkStatsCalls() { return g_bulkCalls.load(); }

DomainCounters ParseDomainStats(const virTypedParameter* params, int count) {
    DomainCounters c;
    std::set<size_t> vcpus;
    std::map<size_t, NicCounters> nics;
    for (int i = 0; i < count; ++i) {
        const virTypedParameter& p = params[i];
        const std::string_view field(p.field);
        size_t n = 0;
        std::string_view rest;
        if (field == "cpu.time") {
            c.cpuTimeNs = unsignedValue(p);
        } else if (field.substr(0, 8) == "balloon.") {
            c.hasBalloon = true;
            if (field == "balloon.maximum")
                c.balloonMaximumKiB = unsignedValue(p);
            else if (field == "balloon.usable")
                c.balloonUsableKiB = unsignedValue(p);
        } else if (indexed(field, "vcpu", n, rest)) {
            // One vCPU has several parameters, so the set counts indexes: "vcpu.0.state",
            // "vcpu.0.time" and "vcpu.3.state" make 2, not 3 or 4.
            vcpus.insert(n);
        } else if (indexed(field, "block", n, rest)) {
            if (rest == "rd.bytes")
                c.diskReadBytes += unsignedValue(p);
            else if (rest == "wr.bytes")
                c.diskWriteBytes += unsignedValue(p);
        } else if (indexed(field, "net", n, rest)) {
            // A NIC's values come as separate parameters and meet here under its index. The entry
            // is created even if only other fields of that NIC are present, and its byte counts
            // then stay 0.
            auto& nic = nics[n];
            if (rest == "name" && p.type == VIR_TYPED_PARAM_STRING && p.value.s)
                nic.name = p.value.s;
            else if (rest == "rx.bytes")
                nic.rxBytes = unsignedValue(p);
            else if (rest == "tx.bytes")
                nic.txBytes = unsignedValue(p);
        }
    }
    c.vcpuEntries = static_cast<unsigned>(vcpus.size());
    c.nics.reserve(nics.size());
    // The map yields ascending indexes, but gaps close up: NICs 0 and 2 land at positions 0 and 1.
    for (auto& [_, nic] : nics) c.nics.push_back(std::move(nic));
    return c;
}

Result<std::vector<DomainCounters>> FetchDomainStats(const libvirt::Connection& conn, const BulkStatsRequest& req,
                                                     TaskExecutor& executor) {
    // Counted before the call starts, so calls that time out or fail are included.
    ++g_bulkCalls;
    // The lambda holds its own copies of the connection and the flags, because it may still be
    // running after a timeout has ended this function.
    auto call = CallWithin<CallResult>(executor, req.wait, [conn, stats = req.stats] {
        CallResult r;
        virDomainStatsRecordPtr* records = nullptr;
        const int n =
            virConnectGetAllDomainStats(conn.get(), stats, &records, VIR_CONNECT_GET_ALL_DOMAINS_STATS_ACTIVE);
        r.list = RecordList(records);
        // libvirt keeps its last error per thread, so it has to be read here, on the thread that
        // made the call.
        if (n < 0) r.error = libvirt::LastError();
        return r;
    });
    // Tested before the general failure below, which would put failPrefix on the error and lose
    // the caller's timeout text.
    if (!call && call.error().kind() == ErrorKind::Timeout) return Fail(req.timeoutText, ErrorKind::Timeout);
    if (!call) return Fail(call.error().wrap(req.failPrefix));
    if (call->error) return Fail(call->error->wrap(req.failPrefix));

    std::vector<DomainCounters> out;
    // The array ends with a null pointer; a null array, as when no list was returned, gives an
    // empty result.
    for (auto* rec = call->list.records; rec && *rec; ++rec) {
        const char* name = virDomainGetName((*rec)->dom);
        if (!name) continue;
        DomainCounters c = ParseDomainStats((*rec)->params, (*rec)->nparams);
        c.name = name;
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace vantrel::metrics
