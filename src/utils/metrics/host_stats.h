#pragma once
// Readings of the host's own counters: CPU times, load averages, memory,
// the root file system, network and block-device byte counters.
//
// A reading fills each group only if it could be read; a group that could
// not be read is left absent (its figures then stay 0 for the caller).
// HostStatsSource is the interface the node metrics use, so that tests can
// hand them made-up counters; ProcHostStats reads the kernel's files.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vantrel::metrics {

struct CpuTimes {
    uint64_t total = 0;  // every field of the "cpu" line of /proc/stat, in clock ticks
    uint64_t idle = 0;   // idle + iowait
};

struct LoadAverages {
    double load1 = 0, load5 = 0, load15 = 0;
};

struct MemoryFigures {
    uint64_t totalBytes = 0;
    uint64_t availableBytes = 0;  // MemAvailable
};

struct FsFigures {
    uint64_t totalBytes = 0;  // blocks x fragment size
    uint64_t freeBytes = 0;   // free blocks (root's reserve included)
    uint64_t availBytes = 0;  // blocks free for unprivileged users
};

struct ByteCounters {
    uint64_t rx = 0;  // received / read
    uint64_t tx = 0;  // sent / written
};

struct HostReading {
    std::optional<CpuTimes> cpu;
    std::optional<LoadAverages> load;
    std::optional<MemoryFigures> memory;
    std::optional<FsFigures> rootFs;
    std::optional<ByteCounters> net;   // all interfaces together
    std::optional<ByteCounters> disk;  // every whole block device
};

class HostStatsSource {
public:
    virtual ~HostStatsSource() = default;
    virtual HostReading Read() = 0;
};

struct ProcPaths {
    std::string proc = "/proc";           // stat, loadavg, meminfo, net/dev, diskstats
    std::string sysBlock = "/sys/block";  // whole block devices (partitions are not counted twice)
    std::string rootFs = "/";             // the file system whose usage is reported
};

class ProcHostStats : public HostStatsSource {
public:
    explicit ProcHostStats(ProcPaths paths = {}) : paths_(std::move(paths)) {}
    HostReading Read() override;

private:
    ProcPaths paths_;
};

// Parsers of the kernel's texts, each nullopt when the text does not hold
// what it should.
std::optional<CpuTimes> ParseProcStat(const std::string& text);
std::optional<LoadAverages> ParseLoadavg(const std::string& text);
std::optional<MemoryFigures> ParseMeminfo(const std::string& text);
std::optional<ByteCounters> ParseNetDev(const std::string& text);
// Sums the sectors read and written (512 bytes each) of the devices for
// which `isWholeDevice(name)` holds.
std::optional<ByteCounters> ParseDiskstats(const std::string& text,
                                           const std::function<bool(const std::string&)>& isWholeDevice);

}  // namespace vantrel::metrics
