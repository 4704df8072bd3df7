#pragma once
// Which new connections the HTTP front takes, decided in one place when a
// connection is accepted, before a byte of it is read:
//
// - every source address but the bound platform's holds at most
//   `perSource` connections at once;
// - those sources together hold at most `total - reserved`: the rest of
//   the capacity is kept for the bound platform address, so that no number
//   of other callers (nor their refused requests) can lock it out;
// - the platform may take the whole capacity, without a per-source cap.
//
// Until an address is bound there is no platform: the reservation is open
// to every source (each still under its own cap), so the first caller can
// always bind.
//
// At a limit that holds for the whole front (not a source's own cap), a
// connection that has not sent a byte since it was accepted may be closed
// to make room (`Admit` then answers Evict; never one of the platform's for
// another source); otherwise the new connection is refused.

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vantrel::router {

struct AdmissionLimits {
    size_t total = 1024;
    size_t perSource = 64;
    size_t reserved = 64;  // cut to half of `total`
};

class ConnectionAdmission {
public:
    enum class Verdict {
        Admit,       // a free place
        Evict,       // admitted once a fresh connection is closed
        SourceFull,  // the source holds its cap: refused
        Full,        // no place for this source: refused
    };

    explicit ConnectionAdmission(AdmissionLimits limits);

    // Decides about a new connection from `source`; `platform` is the bound
    // platform address ("" while none is bound). Admit and Evict count the
    // connection in (Release counts it out again); `canEvict` tells whether
    // some connection could be closed to make room.
    Verdict Admit(const std::string& source, const std::string& platform, bool canEvict);
    // A connection that was counted in has ended (or its eviction failed).
    void Release(const std::string& source);

    size_t Open() const;
    size_t OpenFrom(const std::string& source) const;
    const AdmissionLimits& limits() const { return limits_; }

private:
    const AdmissionLimits limits_;
    mutable std::mutex mutex_;
    size_t open_ = 0;
    std::unordered_map<std::string, size_t> bySource_;
};

}  // namespace vantrel::router
