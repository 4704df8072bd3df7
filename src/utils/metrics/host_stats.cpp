/*
 * Takes a snapshot of the host's counters from the kernel's text files and statvfs.
 * ProcHostStats::Read loads each file whole and passes its text to the matching parser, so the
 * parsers work on plain strings and need no real /proc. Each group is read independently: a
 * missing file or unusable text leaves that group empty while the others are still filled. The
 * CPU, network and disk figures are running totals, so a rate needs two readings.
 */
#include "utils/metrics/host_stats.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace vantrel::metrics {
namespace {

std::optional<std::string> readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    // Copied as a stream because files under /proc report a size of 0. An empty file gives an
    // empty string, which the parsers refuse.
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

std::optional<CpuTimes> ParseProcStat(const std::string& text) {
    // "cpu  user nice system idle iowait irq softirq steal guest guest_nice"
    std::istringstream in(text);
    std::string label;
    // Only the summary line is accepted; a text that starts with "cpu0" is refused.
    if (!(in >> label) || label != "cpu") return std::nullopt;
    uint64_t v[10] = {};
    // Counts the fields found. The loop looks for the newline itself because >> would skip it as
    // white space and read on into the next line.
    int n = 0;
    while (n < 10 && in.peek() != '\n' && in >> v[n]) ++n;
    // The fourth field is idle, so fewer than four cannot give a result.
    if (n < 4) return std::nullopt;
    // For "cpu 100 5 20 800 50 0 3 2 30 1" the total is 980, the first eight fields, and idle is
    // 800 + 50 = 850.
    CpuTimes t;
    // guest and guest_nice are already counted in user and nice.
    for (int i = 0; i < std::min(n, 8); ++i) t.total += v[i];
    t.idle = v[3] + (n > 4 ? v[4] : 0);
    return t;
}

std::optional<LoadAverages> ParseLoadavg(const std::string& text) {
    std::istringstream in(text);
    LoadAverages l;
    if (!(in >> l.load1 >> l.load5 >> l.load15)) return std::nullopt;
    return l;
}

std::optional<MemoryFigures> ParseMeminfo(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    std::optional<uint64_t> total, available;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string key;
        uint64_t kib = 0;
        if (!(f >> key >> kib)) continue;
        // The file counts in units of 1024 bytes: 2048 becomes 2097152.
        if (key == "MemTotal:") total = kib * 1024;
        else if (key == "MemAvailable:") available = kib * 1024;
    }
    // Both figures are required; a missing one is not estimated from other lines.
    if (!total || !available) return std::nullopt;
    return MemoryFigures{*total, *available};
}

std::optional<ByteCounters> ParseNetDev(const std::string& text) {
    // Two header lines, then "  name: rx_bytes packets errs drop fifo frame
    // compressed multicast tx_bytes ...".
    std::istringstream in(text);
    std::string line;
    ByteCounters sum;
    bool any = false;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        // The header lines have no colon and drop out here. Cutting at the colon also handles a
        // name with its first number directly attached, as in "eth0:1234".
        if (colon == std::string::npos) continue;
        std::istringstream f(line.substr(colon + 1));
        uint64_t v[9] = {};
        bool ok = true;
        for (auto& x : v)
            if (!(f >> x)) ok = false;
        if (!ok) continue;
        // Columns 0 and 8 are the received and sent bytes. No interface is filtered out, so
        // loopback counts too.
        sum.rx += v[0];
        sum.tx += v[8];
        any = true;
    }
    if (!any) return std::nullopt;
    return sum;
}

std::optional<ByteCounters> ParseDiskstats(const std::string& text,
                                           const std::function<bool(const std::string&)>& isWholeDevice) {
    // "major minor name reads merged sectors_read ms writes merged sectors_written ..."
    // Sectors are always 512 bytes here, whatever the device's own size.
    std::istringstream in(text);
    std::string line;
    ByteCounters sum;
    bool any = false;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        uint64_t major = 0, minor = 0, reads = 0, rmerged = 0, rsectors = 0, rms = 0, writes = 0, wmerged = 0,
                 wsectors = 0;
        std::string name;
        if (!(f >> major >> minor >> name >> reads >> rmerged >> rsectors >> rms >> writes >> wmerged >> wsectors))
            continue;
        // Set before the filter, so a readable text without a whole device gives zeros rather than
        // nullopt.
        any = true;
        if (!isWholeDevice(name)) continue;
        // With sda at 2048 sectors read and its partition sda1 at 2000, only sda counts: 1048576
        // bytes.
        sum.rx += rsectors * 512;
        sum.tx += wsectors * 512;
    }
    if (!any) return std::nullopt;
    return sum;
}

HostReading ProcHostStats::Read() {
    HostReading r;
    if (auto t = readText(paths_.proc + "/stat")) r.cpu = ParseProcStat(*t);
    if (auto t = readText(paths_.proc + "/loadavg")) r.load = ParseLoadavg(*t);
    if (auto t = readText(paths_.proc + "/meminfo")) r.memory = ParseMeminfo(*t);
    struct statvfs vfs {};
    if (::statvfs(paths_.rootFs.c_str(), &vfs) == 0) {
        // Block counts are in fragment units; f_bsize stands in when the file system reports no
        // fragment size. The 64-bit type keeps the products below from being computed in a
        // narrower one.
        const uint64_t frag = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
        r.rootFs = FsFigures{vfs.f_blocks * frag, vfs.f_bfree * frag, vfs.f_bavail * frag};
    }
    if (auto t = readText(paths_.proc + "/net/dev")) r.net = ParseNetDev(*t);
    if (auto t = readText(paths_.proc + "/diskstats")) {
        // A partition's bytes are also counted by its disk: only the
        // devices /sys/block lists (whole disks, loop and mapper devices)
        // are summed.
        const std::string& sysBlock = paths_.sysBlock;
        r.disk = ParseDiskstats(*t, [&](const std::string& name) {
            // The word struct is needed because the function stat hides the type of the same name.
            struct stat st {};
            return ::stat((sysBlock + "/" + name).c_str(), &st) == 0;
        });
    }
    return r;
}

}  // namespace vantrel::metrics
