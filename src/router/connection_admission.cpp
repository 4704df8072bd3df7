/*
 * Counts open connections in total and per source under one mutex and decides from those counts
 * about each new one. Admit raises both counts unless it refuses, so each connection counted in
 * needs one Release with the same source string. Between calls a source has a map entry only while
 * its count is above zero.
 */
#include "router/connection_admission.h"

#include <algorithm>

namespace vantrel::router {

namespace {

AdmissionLimits normalized(AdmissionLimits l) {
    l.total = std::max<size_t>(l.total, 1);
    l.perSource = std::max<size_t>(l.perSource, 1);
    // A total of 1 gives 1 / 2 = 0 reserved, so total - reserved stays at least 1.
    l.reserved = std::min(l.reserved, l.total / 2);
    return l;
}

}  // namespace

ConnectionAdmission::ConnectionAdmission(AdmissionLimits limits) : limits_(normalized(limits)) {}

ConnectionAdmission::Verdict ConnectionAdmission::Admit(const std::string& source, const std::string& platform,
                                                        bool canEvict) {
    std::lock_guard lock(mutex_);
    const bool isPlatform = !platform.empty() && source == platform;
    size_t& mine = bySource_[source];
    if (!isPlatform && mine >= limits_.perSource) {
        if (mine == 0) bySource_.erase(source);
        return Verdict::SourceFull;
    }
    // Others stop short of the reservation, which exists only once a
    // platform address is bound.
    const size_t limit = isPlatform || platform.empty() ? limits_.total : limits_.total - limits_.reserved;
    Verdict v = Verdict::Admit;
    if (open_ >= limit) {
        if (!canEvict) {
            if (mine == 0) bySource_.erase(source);
            return Verdict::Full;
        }
        // The newcomer is counted before the other connection is released, so open_ can pass the
        // limit for a while.
        v = Verdict::Evict;
    }
    ++open_;
    ++mine;
    return v;
}

void ConnectionAdmission::Release(const std::string& source) {
    std::lock_guard lock(mutex_);
    if (open_ > 0) --open_;
    auto it = bySource_.find(source);
    if (it == bySource_.end()) return;
    if (--it->second == 0) bySource_.erase(it);
}

size_t ConnectionAdmission::Open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

size_t ConnectionAdmission::OpenFrom(const std::string& source) const {
    std::lock_guard lock(mutex_);
    auto it = bySource_.find(source);
    return it == bySource_.end() ? 0 : it->second;
}

}  // namespace vantrel::router
