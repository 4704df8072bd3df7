#include "utils/metrics/host_stats.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/unique_fd.h"

namespace vantrel::metrics {
namespace {

// The kernel's small text files, read whole with plain read(2) calls: a
// reading runs every few seconds per request, and iostreams cost more than
// the reading itself.
std::optional<std::string> readText(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string out(16 * 1024, '\0');
    size_t used = 0;
    for (;;) {
        if (used == out.size()) out.resize(out.size() * 2);
        const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    out.resize(used);
    return out;
}

// Whitespace-separated fields of one line, read in order without copies.
class Fields {
public:
    explicit Fields(std::string_view line) : rest_(line) {}

    std::optional<std::string_view> Next() {
        const auto start = rest_.find_first_not_of(" \t");
        if (start == std::string_view::npos) {
            rest_ = {};
            return std::nullopt;
        }
        rest_.remove_prefix(start);
        const auto end = std::min(rest_.find_first_of(" \t"), rest_.size());
        std::string_view field = rest_.substr(0, end);
        rest_.remove_prefix(end);
        return field;
    }

    // The next field as a whole number (or decimal): false when there is
    // none or it is not one.
    template <typename T>
    bool Number(T& out) {
        auto f = Next();
        if (!f) return false;
        const char* end = f->data() + f->size();
        auto [p, ec] = std::from_chars(f->data(), end, out);
        return ec == std::errc() && p == end;
    }

private:
    std::string_view rest_;
};

// Calls `each(line)` for every line of `text`, the newline left out.
template <typename F>
void forEachLine(std::string_view text, F&& each) {
    while (!text.empty()) {
        const auto nl = std::min(text.find('\n'), text.size());
        each(text.substr(0, nl));
        text.remove_prefix(std::min(nl + 1, text.size()));
    }
}

}  // namespace

std::optional<CpuTimes> ParseProcStat(const std::string& text) {
    // "cpu  user nice system idle iowait irq softirq steal guest guest_nice"
    Fields f(std::string_view(text).substr(0, text.find('\n')));
    if (f.Next() != std::optional<std::string_view>("cpu")) return std::nullopt;
    uint64_t v[10] = {};
    int n = 0;
    while (n < 10 && f.Number(v[n])) ++n;
    if (n < 4) return std::nullopt;
    CpuTimes t;
    // guest and guest_nice are already counted in user and nice.
    for (int i = 0; i < std::min(n, 8); ++i) t.total += v[i];
    t.idle = v[3] + (n > 4 ? v[4] : 0);
    return t;
}

std::optional<LoadAverages> ParseLoadavg(const std::string& text) {
    Fields f(text);
    LoadAverages l;
    if (!f.Number(l.load1) || !f.Number(l.load5) || !f.Number(l.load15)) return std::nullopt;
    return l;
}

std::optional<MemoryFigures> ParseMeminfo(const std::string& text) {
    std::optional<uint64_t> total, available;
    forEachLine(text, [&](std::string_view line) {
        Fields f(line);
        auto key = f.Next();
        uint64_t kib = 0;
        if (!key || !f.Number(kib)) return;
        if (*key == "MemTotal:") total = kib * 1024;
        else if (*key == "MemAvailable:") available = kib * 1024;
    });
    if (!total || !available) return std::nullopt;
    return MemoryFigures{*total, *available};
}

std::optional<ByteCounters> ParseNetDev(const std::string& text) {
    // Two header lines, then "  name: rx_bytes packets errs drop fifo frame
    // compressed multicast tx_bytes ...".
    ByteCounters sum;
    bool any = false;
    forEachLine(text, [&](std::string_view line) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        Fields f(line.substr(colon + 1));
        uint64_t v[9] = {};
        for (auto& x : v)
            if (!f.Number(x)) return;
        sum.rx += v[0];
        sum.tx += v[8];
        any = true;
    });
    if (!any) return std::nullopt;
    return sum;
}

std::optional<ByteCounters> ParseDiskstats(const std::string& text,
                                           const std::function<bool(const std::string&)>& isWholeDevice) {
    // "major minor name reads merged sectors_read ms writes merged sectors_written ..."
    // Sectors are always 512 bytes here, whatever the device's own size.
    ByteCounters sum;
    bool any = false;
    forEachLine(text, [&](std::string_view line) {
        Fields f(line);
        uint64_t major = 0, minor = 0, reads = 0, rmerged = 0, rsectors = 0, rms = 0, writes = 0, wmerged = 0,
                 wsectors = 0;
        if (!f.Number(major) || !f.Number(minor)) return;
        auto name = f.Next();
        if (!name || !f.Number(reads) || !f.Number(rmerged) || !f.Number(rsectors) || !f.Number(rms) ||
            !f.Number(writes) || !f.Number(wmerged) || !f.Number(wsectors))
            return;
        any = true;
        if (!isWholeDevice(std::string(*name))) return;
        sum.rx += rsectors * 512;
        sum.tx += wsectors * 512;
    });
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
        const uint64_t frag = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
        r.rootFs = FsFigures{vfs.f_blocks * frag, vfs.f_bfree * frag, vfs.f_bavail * frag};
    }
    if (auto t = readText(paths_.proc + "/net/dev")) r.net = ParseNetDev(*t);
    if (auto t = readText(paths_.proc + "/diskstats")) {
        // A partition's bytes are also counted by its disk: only the
        // devices /sys/block lists (whole disks, loop and mapper devices)
        // are summed. The list is read once per reading.
        std::vector<std::string> whole;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(paths_.sysBlock, ec), end; !ec && it != end; it.increment(ec))
            whole.push_back(it->path().filename().string());
        r.disk = ParseDiskstats(*t, [&](const std::string& name) {
            return std::find(whole.begin(), whole.end(), name) != whole.end();
        });
    }
    return r;
}

}  // namespace vantrel::metrics
