// CPU per node reading: FetchNodeMetrics (files read, parsed, figures and
// rates calculated against the previous reading) against a bare reader of
// the same /proc files and statvfs("/") that only reads them, side by side
// in one run.
//
//   node_bench [CYCLES]

#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>

#include "service/node_metrics.h"
#include "utils/metrics/host_stats.h"

using namespace vantrel;

namespace {

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reads a file whole into a reused buffer (the cheapest way to read it).
size_t bareRead(const char* path, std::string& buf) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    ::close(fd);
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
    metrics::ProcHostStats stats;
    service::NodeCache cache;
    service::FetchNodeMetrics("bench", stats, cache);  // warm-up

    double c0 = cpuSeconds();
    auto w0 = std::chrono::steady_clock::now();
    double sink = 0;
    for (int i = 0; i < cycles; ++i) sink += service::FetchNodeMetrics("bench", stats, cache).MemTotalGB;
    const double fetchCpu = cpuSeconds() - c0;
    const double fetchWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();

    std::string buf(64 * 1024, '\0');
    size_t bytes = 0;
    c0 = cpuSeconds();
    w0 = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; ++i) {
        for (const char* p : {"/proc/stat", "/proc/loadavg", "/proc/meminfo", "/proc/net/dev", "/proc/diskstats"})
            bytes += bareRead(p, buf);
        struct statvfs vfs {};
        ::statvfs("/", &vfs);
        bytes += vfs.f_blocks & 1;
    }
    const double bareCpu = cpuSeconds() - c0;
    const double bareWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();

    std::printf("node readings: %d cycles (checksum %.0f, %zu bytes read bare)\n", cycles, sink, bytes);
    std::printf("  FetchNodeMetrics   CPU %8.1f us/cycle   wall %8.1f us/cycle\n", fetchCpu / cycles * 1e6,
                fetchWall / cycles * 1e6);
    std::printf("  bare file reads    CPU %8.1f us/cycle   wall %8.1f us/cycle\n", bareCpu / cycles * 1e6,
                bareWall / cycles * 1e6);
    std::printf("  ratio (FetchNodeMetrics / bare reads): CPU %.2fx   (target: under 1 ms per cycle and 2x)\n",
                bareCpu > 0 ? fetchCpu / bareCpu : 0.0);
    return 0;
}
