// The host itself: counters read from the kernel's texts, the figures
// measured between two readings, the NIC inventory and the OVS topology, the
// Ceph answers, a path's usage, the executable taken out of an archive, and
// the self-upgrade against a loopback server.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>


#include "../support/log_capture.h"
#include "../support/loopback_server.h"
#include "../support/service_parts.h"
#include "../support/tar_builder.h"
#include "../support/temp_dir.h"
#include "handler/node_handler.h"
#include "service/node_metrics.h"
#include "service/node_service.h"
#include "utils/metrics/host_stats.h"
#include "utils/network/ovs_bridge.h"
#include "utils/node/ceph_pool.h"
#include "utils/node/dir_usage.h"
#include "utils/node/host_nics.h"
#include "utils/node/tar_extract.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Sizes count in powers of 1024, so the rates and totals expected below come out as short
// decimals: 20 * kMiB over 10 s is exactly 2. The 64-bit type matters, since a product such as 100
// * kGiB would not fit in 32 bits.
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1024 * kMiB;

// --- counters from the kernel's texts -----------------------------------------

TEST(HostStatsParsers, ProcStat) {
    // The aggregate line carries ten figures, of which the first eight make up the total: 621
    // here. The last two are guest times, which the kernel has already added to user and nice, so
    // counting them again would inflate the total to 640. The cpu0 line must not be mixed in.
    auto t = metrics::ParseProcStat("cpu  100 20 30 400 50 6 7 8 9 10\ncpu0 1 2 3 4 5 6 7 8 9 10\n");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->total, 100u + 20 + 30 + 400 + 50 + 6 + 7 + 8) << "guest time is already inside user and nice";
    EXPECT_EQ(t->idle, 450u) << "idle and iowait";
    // With four fields there is no iowait to add, so idle is the fourth figure alone and the
    // missing fields count as nothing: 1 + 2 + 3 + 4 = 10.
    auto old = metrics::ParseProcStat("cpu 1 2 3 4\n");  // an old kernel: four fields
    ASSERT_TRUE(old);
    EXPECT_EQ(old->total, 10u);
    EXPECT_EQ(old->idle, 4u);
    // Each of these must give no result instead of zeros: empty text, a per-CPU line without the
    // aggregate one, too few figures, another key, and words where numbers belong. A caller can
    // then tell an unreadable counter from one that stands at 0.
    for (const char* bad : {"", "cpu0 1 2 3 4 5\n", "cpu 1 2\n", "intr 5\n", "cpu x y z w\n"})
        EXPECT_FALSE(metrics::ParseProcStat(bad)) << bad;
}

TEST(HostStatsParsers, LoadMemoryNetworkDisks) {
    // The three averages come first on the line, over 1, 5 and 15 minutes, and what follows them
    // is ignored. Checking the middle one catches a shift by one in either direction.
    auto l = metrics::ParseLoadavg("0.52 1.25 2.00 3/456 7890\n");
    ASSERT_TRUE(l);
    EXPECT_DOUBLE_EQ(l->load5, 1.25);
    EXPECT_FALSE(metrics::ParseLoadavg("garbage"));

    // The kernel writes kB but means 1024 bytes, hence the factor below. MemAvailable is the
    // figure wanted; MemFree differs from it here on purpose, so that picking the wrong line would
    // show.
    auto m = metrics::ParseMeminfo("MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:   4000000 kB\n");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->totalBytes, 16000000ull * 1024);
    EXPECT_EQ(m->availableBytes, 4000000ull * 1024);
    // Without MemAvailable the whole group is absent. Falling back to MemFree would count
    // reclaimable cache as used memory and report a usage that is far too high.
    EXPECT_FALSE(metrics::ParseMeminfo("MemTotal: 100 kB\nMemFree: 50 kB\n")) << "no MemAvailable";

    // The received bytes are the first figure after the colon and the sent bytes the ninth. The
    // eth0 line has no blank after its colon, so splitting on blanks alone would glue the name to
    // the number. Its 5000000000 is above 4294967295, so the sum also needs 64-bit arithmetic.
    const std::string netDev =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
        "carrier compressed\n"
        "    lo: 1000      10    0    0    0     0          0         0     1000      10    0    0    0     0       0 "
        "         0\n"
        "  eth0:5000000000 20 0 0 0 0 0 0 300 3 0 0 0 0 0 0\n";
    auto n = metrics::ParseNetDev(netDev);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->rx, 5000001000u) << "every interface, loopback included, with no gap after the colon";
    EXPECT_EQ(n->tx, 1300u);
    // Header lines alone are a failure, not a reading of zero bytes.
    EXPECT_FALSE(metrics::ParseNetDev("Inter-|\n face |\n"));

    // Sectors read and sectors written are the third and seventh figures after the device name, in
    // units of 512 bytes whatever the device's own block size. The dm-0 line has more trailing
    // columns, as newer kernels write them, and must parse just the same.
    const std::string disks =
        "   8       0 sda 10 0 100 0 20 0 200 0 0 0 0\n"
        "   8       1 sda1 10 0 100 0 20 0 200 0 0 0 0\n"
        " 253       0 dm-0 1 0 8 0 2 0 16 0 0 0 0 0 0 0 0 0 0\n";
    // The callback decides by name which devices count. With sda1 refused, reads are 100 + 8
    // sectors, or 55296 bytes; letting it in would count its 100 sectors twice, since sda already
    // includes them.
    auto d = metrics::ParseDiskstats(disks, [](const std::string& name) { return name != "sda1"; });
    ASSERT_TRUE(d);
    EXPECT_EQ(d->rx, (100u + 8) * 512) << "a partition is not counted besides its disk";
    EXPECT_EQ(d->tx, (200u + 16) * 512);
    EXPECT_FALSE(metrics::ParseDiskstats("", [](const std::string&) { return true; }));
}

// --- figures between two readings -------------------------------------------

metrics::HostReading Counters(uint64_t rx, uint64_t tx, uint64_t rd, uint64_t wr, uint64_t cpuTotal = 0,
                              uint64_t cpuIdle = 0) {
    // Network and disk counters are present even when they are 0, because a zero baseline is a
    // valid one. In each pair the first figure is received or read, the second sent or written.
    metrics::HostReading r;
    r.net = metrics::ByteCounters{rx, tx};
    r.disk = metrics::ByteCounters{rd, wr};
    // A total of 0 leaves the CPU group unset, which is how a case states that the CPU could not
    // be read. Cases about traffic alone simply omit the last two arguments.
    if (cpuTotal) r.cpu = metrics::CpuTimes{cpuTotal, cpuIdle};
    return r;
}

TEST(NodeMetrics, RatesAgainstThePreviousReading) {
    // Fixed time points instead of the real clock make each gap exact, so the rates can be
    // compared without a tolerance. Starting at 1000 s leaves room for the case that goes back 5
    // s.
    const auto t0 = Clock::time_point(1000s);
    const SystemTime wall{};
    // A case is two readings, the gap between them and the five figures expected from the second.
    // In the first case the CPU total grows by 1000 and idle by 250, so 750 of 1000 were busy: 75
    // percent. In the last, 131072 bytes in 1 s are 0.125 MiB, which must become 0.13; rounding
    // half to even would give 0.12.
    struct Case {
        const char* what;
        metrics::HostReading first, second;
        Clock::duration gap;
        double rx, tx, rd, wr, cpu;
    } cases[] = {
        {"steady traffic", Counters(0, 0, 0, 0, 1000, 500), Counters(20 * kMiB, 10 * kMiB, 40 * kMiB, 5 * kMiB, 2000, 750),
         10s, 2, 1, 4, 0.5, 75},
        {"an interface went away: that counter fell", Counters(50 * kMiB, 0, 0, 0), Counters(kMiB, 10 * kMiB, 0, 0),
         10s, 0, 1, 0, 0, 0},
        {"no time passed", Counters(0, 0, 0, 0), Counters(kMiB, kMiB, kMiB, kMiB), 0s, 0, 0, 0, 0, 0},
        {"the monotonic clock cannot go back; a sample from the future gives 0", Counters(0, 0, 0, 0),
         Counters(kMiB, kMiB, kMiB, kMiB), -5s, 0, 0, 0, 0, 0},
        {"CPU counters went back (host reboot of a saved baseline)", Counters(0, 0, 0, 0, 5000, 100),
         Counters(0, 0, 0, 0, 1000, 50), 10s, 0, 0, 0, 0, 0},
        {"CPU unreadable the first time", Counters(0, 0, 0, 0), Counters(0, 0, 0, 0, 1000, 100), 10s, 0, 0, 0, 0, 0},
        {"half away from zero", Counters(0, 0, 0, 0), Counters(kMiB / 8 * 10 / 10, 0, 0, 0), 1s, 0.13, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // A fresh cache for each case, since they all use the id n1 and a baseline left by one
        // case would falsify the next.
        service::NodeCache cache;
        auto first = service::CalculateNodeMetrics("n1", c.first, t0, wall, cache);
        EXPECT_EQ(first.NetRxRateMB, 0) << c.what << ": the first reading has no baseline";
        EXPECT_EQ(first.CpuUsage, 0) << c.what;
        // The second call measures against what the first one stored in the cache. A counter that
        // fell gives 0 for that figure only: in the second case received bytes drop from 50 MiB to
        // 1 MiB while sent bytes still yield 10 MiB / 10 s = 1. Unsigned subtraction without that
        // check would wrap to an enormous rate.
        auto m = service::CalculateNodeMetrics("n1", c.second, t0 + c.gap, wall, cache);
        EXPECT_DOUBLE_EQ(m.NetRxRateMB, c.rx) << c.what;
        EXPECT_DOUBLE_EQ(m.NetTxRateMB, c.tx) << c.what;
        EXPECT_DOUBLE_EQ(m.DiskReadMB, c.rd) << c.what;
        EXPECT_DOUBLE_EQ(m.DiskWriteMB, c.wr) << c.what;
        EXPECT_DOUBLE_EQ(m.CpuUsage, c.cpu) << c.what;
        EXPECT_GE(m.NetRxRateMB, 0) << c.what;
    }
}

TEST(NodeMetrics, ARouteReadingShortensTheCollectorsNextInterval) {
    const auto t0 = Clock::time_point(1000s);
    service::NodeCache cache;
    // Called only for its effect on the cache; the returned figures have no baseline yet and are
    // dropped.
    service::CalculateNodeMetrics("n1", Counters(0, 0, 0, 0), t0, {}, cache);  // the collector's baseline
    // A route call halfway: it measures from the baseline and becomes the
    // new one.
    auto route = service::CalculateNodeMetrics("n1", Counters(50 * kMiB, 0, 0, 0), t0 + 5s, {}, cache);
    EXPECT_DOUBLE_EQ(route.NetRxRateMB, 10);
    auto tick = service::CalculateNodeMetrics("n1", Counters(60 * kMiB, 0, 0, 0), t0 + 10s, {}, cache);
    // Had the route's reading not replaced the baseline, this would be 60 MiB over 10 s, that is
    // 6.
    EXPECT_DOUBLE_EQ(tick.NetRxRateMB, 2) << "10 MiB over the 5 s since the route's reading";
    // Another node id keeps its own baseline.
    auto other = service::CalculateNodeMetrics("n2", Counters(60 * kMiB, 0, 0, 0), t0 + 10s, {}, cache);
    // The cache is keyed by node id, so the first reading under n2 has nothing to be compared with
    // and gives 0, although n1 already has a baseline in the same cache.
    EXPECT_EQ(other.NetRxRateMB, 0);
}

// The wall clock stepped back an hour (or ahead a day) between two readings
// ten monotonic seconds apart: the rates are those of the ten seconds, and
// each reading carries its own wall time.
TEST(NodeMetrics, AWallClockStepChangesNoRate) {
    const auto t0 = Clock::time_point(1000s);
    const SystemTime wall0 = std::chrono::system_clock::now();
    for (auto step : {std::chrono::duration_cast<std::chrono::system_clock::duration>(-1h),
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(24h)}) {
        service::NodeCache cache;
        service::CalculateNodeMetrics("n1", Counters(0, 0, 0, 0), t0, wall0, cache);
        // The two clocks are passed separately: the monotonic one gives the divisor, the wall one
        // only the timestamp. Dividing by the wall difference would give a negative interval for
        // the first step, and for the second spread 20 MiB over more than a day.
        auto m = service::CalculateNodeMetrics("n1", Counters(20 * kMiB, 10 * kMiB, 0, 0), t0 + 10s, wall0 + step, cache);
        EXPECT_DOUBLE_EQ(m.NetRxRateMB, 2) << step.count();
        EXPECT_DOUBLE_EQ(m.NetTxRateMB, 1) << step.count();
        EXPECT_EQ(m.Timestamp, wall0 + step);
    }
}

TEST(NodeMetrics, StaticFiguresAndGroupsThatCouldNotBeRead) {
    // Only three groups are filled in. Network, disk and CPU stay unset, and the call must still
    // produce the figures it has.
    metrics::HostReading r;
    r.load = metrics::LoadAverages{0.125, 1.005, 2.5};
    r.memory = metrics::MemoryFigures{16 * kGiB, 4 * kGiB};
    // Total, free and available, in that order. The 5 GiB between free and available are reserved
    // for root, so usage is used / (used + available) = 60 / (60 + 35) = 63.16 percent, not the 60
    // percent that dividing by the total would give.
    r.rootFs = metrics::FsFigures{100 * kGiB, 40 * kGiB, 35 * kGiB};
    service::NodeCache cache;
    const SystemTime wall = std::chrono::system_clock::now();
    auto m = service::CalculateNodeMetrics("node-x", r, Clock::now(), wall, cache);
    EXPECT_EQ(m.NodeID, "node-x");
    EXPECT_EQ(m.Timestamp, wall);
    EXPECT_DOUBLE_EQ(m.Load1, 0.13);
    EXPECT_DOUBLE_EQ(m.Load15, 2.5);
    EXPECT_DOUBLE_EQ(m.MemTotalGB, 16);
    EXPECT_DOUBLE_EQ(m.MemUsedGB, 12) << "total - available";
    EXPECT_DOUBLE_EQ(m.MemUsage, 75);
    EXPECT_DOUBLE_EQ(m.DiskTotalGB, 100);
    EXPECT_DOUBLE_EQ(m.DiskUsedGB, 60) << "total - free";
    EXPECT_DOUBLE_EQ(m.DiskUsage, 63.16) << "60 of the 95 GiB users can have";

    // A reading in which nothing could be read still yields a full record: the id and the time are
    // set, and the other figures are 0 instead of missing or null.
    auto empty = service::CalculateNodeMetrics("node-y", metrics::HostReading{}, Clock::now(), wall, cache);
    auto j = empty.ToJson();
    // The comparison is between vectors, so it fixes the order of the keys as well as their names.
    // A new, renamed or moved field in ToJson has to be matched here.
    const std::vector<std::string> keys = {"node_id",      "timestamp",       "cpu_usage",        "load_1",
                                           "load_5",       "load_15",         "mem_total_gb",     "mem_used_gb",
                                           "mem_usage",    "sys_disk_total_gb", "sys_disk_used_gb", "sys_disk_usage",
                                           "net_rx_rate_mb", "net_tx_rate_mb", "disk_read_mb",     "disk_write_mb"};
    std::vector<std::string> got;
    for (auto it = j.begin(); it != j.end(); ++it) got.push_back(it.key());
    EXPECT_EQ(got, keys);
    for (const auto& k : keys)
        if (k != "node_id" && k != "timestamp") {
            EXPECT_EQ(j[k], 0.0) << k;
        }
}

// The collector's first reading only sets the baseline: with a period far
// longer than the test, the reading taken at start leaves the time-series
// server without a single write, and Stop ends the collector.
TEST(NodeCollector, TheFirstReadingIsNotWritten) {
    test::ServiceParts parts;
    // The tool path does not exist, so the test depends on no Open vSwitch installation; the
    // collector under test has to work without one.
    const utils::OvsTools ovs{{"/nonexistent/vantrel-test/ovs-vsctl"}};
    metrics::ProcHostStats stats;
    service::NodeService::Options o;
    o.metricsPeriod = 1h;
    // Declared after the parts, the tools and the statistics source it is given, so it is
    // destroyed before them.
    service::NodeService node({parts.general, parts.influx, parts.network, ovs, stats}, o);
    test::LogCapture logs;
    node.StartDaemon();
    // Waits at most 500 * 10 ms = 5 s for the background thread's first cycle. With the period of
    // one hour a second cycle cannot start meanwhile, so the count checked next is exactly 1.
    for (int i = 0; i < 500 && node.CollectorCycles() < 1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(node.CollectorCycles(), 1u);
    // A write of the baseline would follow its reading within moments.
    for (int i = 0; i < 20 && parts.timeSeries.Requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    // Stopping comes before the checks on requests and logs, so that no collector activity can
    // change them halfway, and the message about the daemon having stopped is already there to be
    // found.
    node.Stop();
    EXPECT_TRUE(parts.timeSeries.Requests().empty());
    EXPECT_FALSE(logs.contains("[监控采集] 已完成本轮抓取，获取并入库宿主机数据"));
    EXPECT_TRUE(logs.contains("=> [系统服务]节点性能监控后台守护进程已停止")) << logs.text();
    // The same server takes a written reading: one request, sent at once.
    node.writeToInflux(node.FetchNodeMetrics());
    const auto sent = parts.timeSeries.Posts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].body.find("node_performance,node_id=Vantrel-Node-01 "), std::string::npos) << sent[0].body;
}

// The kernel's own files, read beside the reader.
std::string slurp(const std::string& path) { return test::TempDir::read(path); }

TEST(ProcHostStats, AgreesWithTheKernelsFiles) {
    metrics::ProcHostStats stats;
    auto r = stats.Read();
    ASSERT_TRUE(r.cpu && r.load && r.memory && r.rootFs && r.net && r.disk);
    std::istringstream mem(slurp("/proc/meminfo"));
    std::string key;
    uint64_t kib = 0;
    std::string unit;
    // MemTotal is the first line of the kernel's file, so one key and one number are enough. The
    // key is checked as well, so that a different layout fails here and not as a puzzling mismatch
    // of sizes.
    mem >> key >> kib;
    EXPECT_EQ(key, "MemTotal:");
    // Total memory does not change between the two reads, so exact equality can be asked for; free
    // or available memory could not be compared like this.
    EXPECT_EQ(r.memory->totalBytes, kib * 1024);
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs("/", &vfs), 0);
    // f_blocks counts in units of f_frsize, not f_bsize. The cast comes before the multiplication
    // so that the product is formed in 64 bits even where the block count is a narrower type.
    EXPECT_EQ(r.rootFs->totalBytes, static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);
    // The figures of one reading against the previous one stay in range.
    service::NodeCache cache;
    // Sets the baseline only. The call after it is the first one that can give CPU and traffic
    // figures.
    service::FetchNodeMetrics("n", stats, cache);
    auto m = service::FetchNodeMetrics("n", stats, cache);
    EXPECT_GE(m.CpuUsage, 0);
    EXPECT_LE(m.CpuUsage, 100);
    EXPECT_GT(m.MemTotalGB, 0);
    EXPECT_GE(m.MemUsage, 0);
    EXPECT_LE(m.MemUsage, 100);
    EXPECT_GT(m.DiskTotalGB, 0);
    // A fake /proc without the files: every group absent, nothing thrown.
    test::TempDir empty;
    // Two of the paths are an existing but empty directory, the third does not exist at all. An
    // existing directory would still answer a file-system query, and the root figures would then
    // not be absent.
    metrics::ProcHostStats none({empty.path().string(), empty.path().string(), empty.file("missing")});
    auto n = none.Read();
    EXPECT_FALSE(n.cpu || n.load || n.memory || n.rootFs || n.net || n.disk);
}

// Real work between two readings shows in the figures: bytes over loopback
// TCP, bytes written past the page cache, and a busy thread.
TEST(ProcHostStats, WorkBetweenTwoReadingsShows) {
    metrics::ProcHostStats stats;
    service::NodeCache cache;
    // The baseline has to be taken before any of the work below begins; bytes moved earlier would
    // not count in the difference.
    service::FetchNodeMetrics("n", stats, cache);
    const auto start = Clock::now();

    std::atomic<bool> stop{false};
    std::thread busy([&] {
        // Volatile obliges the compiler to carry out each load and store, so the loop really keeps
        // a processor busy until stop is set.
        volatile uint64_t x = 0;
        while (!stop) x = x + 1;
    });

    // 256 MiB through a loopback TCP connection.
    int lsock = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one at bind. getsockname then writes the chosen
    // port back into the same structure, which is what connect uses further down.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lsock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(lsock, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(lsock, 1);
    // The data has to be drained while it is being sent: with nobody reading, the sender would
    // block for good once the socket buffers were full.
    std::thread receiver([&] {
        int c = ::accept(lsock, nullptr, nullptr);
        std::vector<char> buf(1 << 20);
        // Read returns 0 once the sending side has closed its socket, which ends the loop. That is
        // why csock is closed before this thread is joined; the other way round the join would
        // never return.
        while (::read(c, buf.data(), buf.size()) > 0) {}
        ::close(c);
    });
    int csock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(csock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::vector<char> chunk(1 << 20, 'x');
    for (int i = 0; i < 256; ++i) ASSERT_EQ(::write(csock, chunk.data(), chunk.size()), (ssize_t)chunk.size());
    ::close(csock);
    receiver.join();
    ::close(lsock);

    // 128 MiB written with O_DIRECT (straight to the device).
    test::TempDir dir;
    int fd = ::open(dir.file("direct").c_str(), O_WRONLY | O_CREAT | O_DIRECT, 0600);
    ASSERT_GE(fd, 0) << "O_DIRECT: " << std::strerror(errno);
    void* block = nullptr;
    // O_DIRECT wants the buffer address, the length and the file offset aligned to the device's
    // block size. A 4096-byte boundary and writes of 1 MiB each satisfy that; memory from a plain
    // vector might not, and the write would fail with EINVAL.
    ASSERT_EQ(::posix_memalign(&block, 4096, 1 << 20), 0);
    std::memset(block, 0x5a, 1 << 20);
    for (int i = 0; i < 128; ++i) ASSERT_EQ(::write(fd, block, 1 << 20), 1 << 20);
    ::fsync(fd);
    ::close(fd);
    std::free(block);
    std::this_thread::sleep_for(200ms);  // the busy thread gets some share either way
    stop = true;
    busy.join();

    auto m = service::FetchNodeMetrics("n", stats, cache);
    // This interval is measured beside the one the service uses and not taken from it, so the two
    // differ slightly at both ends. The factor 0.95 in the bounds below absorbs that.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Lower bounds: loopback counts each byte once received and once sent;
    // other work of the machine only adds.
    EXPECT_GE(m.NetRxRateMB, 256 / seconds * 0.95) << seconds << " s";
    EXPECT_GE(m.NetTxRateMB, 256 / seconds * 0.95) << seconds << " s";
    EXPECT_GE(m.DiskWriteMB, 128 / seconds * 0.95) << seconds << " s";
    // One thread that never sleeps makes up 100 / N percent on N processors. A quarter of that is
    // required, so a loaded machine does not fail the test: with 8 processors the bound is 100 / 8
    // / 4 = 3.125 percent.
    EXPECT_GT(m.CpuUsage, 100.0 / std::thread::hardware_concurrency() / 4) << "one busy thread of "
                                                                             << std::thread::hardware_concurrency();
}

// --- the OVS topology and the NIC inventory --------------------------------------

TEST(NodeNICs, BuiltFromInterfacesAndTopology) {
    // Seven interfaces go in and four come out, in the order given: lo, kvm3.0 and ovs-netdev are
    // left out. An interface that is down (dummy0) or has no MAC address (tun0) is still listed.
    std::vector<node::HostInterface> in = {
        {"lo", "", 65536, true, {"127.0.0.1", "::1"}},
        {"eth0", "52:54:00:aa:bb:cc", 1500, true, {"10.0.0.5", "fe80::1", "10.0.0.6"}},
        {"br-ext", "52:54:00:aa:bb:cd", 1500, true, {"192.168.1.10"}},
        {"dummy0", "9a:00:00:00:00:01", 1400, false, {}},
        {"kvm3.0", "fe:54:00:00:00:01", 1500, true, {}},
        {"ovs-netdev", "", 1500, false, {}},
        {"tun0", "", 1500, true, {"10.8.0.1"}},
    };
    // The topology maps each port to its bridge. The entry of br-ext pointing to itself is what
    // marks it as a bridge, and a bridge is reported as attached to nothing, not to itself.
    const utils::OvsTopology topo = {{"eth0", "br-ext"}, {"br-ext", "br-ext"}, {"kvm3.0", "Ovs-Br"}};
    auto nics = node::BuildNodeNICs(in, topo);
    ASSERT_EQ(nics.size(), 4u);
    EXPECT_EQ(nics[0].Name, "eth0");
    EXPECT_EQ(nics[0].Type, "PhyNet");
    EXPECT_EQ(nics[0].AttachedTo, "br-ext");
    // Both IPv4 addresses stay in their order, while the link-local IPv6 one between them is
    // dropped.
    EXPECT_EQ(nics[0].IPAddresses, (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
    EXPECT_EQ(nics[1].Name, "br-ext");
    EXPECT_EQ(nics[1].Type, "Bridge");
    EXPECT_EQ(nics[1].AttachedTo, "");
    EXPECT_EQ(nics[2].Flags, "down");
    // Comparing the dumped text fixes the key order too, and shows that an interface without
    // addresses gives an empty list, not null.
    EXPECT_EQ(nics[2].ToJson().dump(),
              R"({"name":"dummy0","mac_address":"9a:00:00:00:00:01","ip_addresses":[],"mtu":1400,"flags":"down","type":"PhyNet","attached_to":""})");
    EXPECT_EQ(nics[3].Name, "tun0");
    EXPECT_EQ(nics[3].MACAddress, "");
}

TEST(NodeNICs, OvsUnreachableStillAnswers) {
    const utils::OvsTools noOvs({"/nonexistent/vantrel-test/ovs-vsctl", "ovs-ofctl", "/nonexistent", 5s});
    EXPECT_FALSE(utils::GetOvsTopology(noOvs));
    EXPECT_NE(utils::GetOvsTopology(noOvs).error().text().find("执行 ovs-vsctl show 失败: "), std::string::npos);
    // The topology only adds detail, so its failure must not fail the inventory. With no bridge
    // known, each interface falls back to PhyNet with an empty attachment. The names come from the
    // machine running the test, so only these general properties can be checked.
    auto nics = node::FetchNodeNICs(noOvs);
    ASSERT_TRUE(nics) << nics.error().text();
    for (const auto& n : *nics) {
        EXPECT_NE(n.Name, "lo");
        EXPECT_EQ(n.Type, "PhyNet") << n.Name;
        EXPECT_EQ(n.AttachedTo, "") << n.Name;
    }
}

// --- Ceph answers ---------------------------------------------------------------

TEST(CephAnswers, PoolFromDf) {
    // For rbd the stored bytes are 1.5 GiB and bytes_used 4.5 GiB, so the expected 1.5 shows that
    // stored has priority. The pool fresh has stored 0 and falls back to bytes_used, 0.5 GiB. A
    // pool listed without any stats is found and gives zeros, which is not the same as an unknown
    // pool.
    const std::string df = R"({"stats":{"total_bytes":1,"total_avail_bytes":1,"total_used_raw_bytes":1},"pools":[
        {"name":"rbd","id":1,"stats":{"stored":1610612736,"bytes_used":4831838208,"max_avail":10737418239}},
        {"name":"fresh","id":2,"stats":{"stored":0,"bytes_used":536870912,"max_avail":5368709120}},
        {"name":"odd","id":3}]})";
    struct Case {
        const char* pool;
        double used, avail;
    } cases[] = {
        {"rbd", 1.5, 9.99},     // 10 GiB less one byte is cut, not rounded up
        {"fresh", 0.5, 5},      // stored 0: bytes_used instead
        {"odd", 0, 0},          // no stats at all
    };
    for (const auto& c : cases) {
        auto u = node::PoolUsageFromDf(df, c.pool);
        ASSERT_TRUE(u) << c.pool << ": " << u.error().text();
        EXPECT_DOUBLE_EQ(u->UsedGB, c.used) << c.pool;
        EXPECT_DOUBLE_EQ(u->MaxAvailGB, c.avail) << c.pool;
    }
    EXPECT_EQ(node::PoolUsageFromDf(df, "nope").error().text(), "未找到存储池:[nope]");
    EXPECT_EQ(node::PoolUsageFromDf(R"({"pools":[]})", "rbd").error().text(), "未找到存储池:[rbd]");
    // Empty text, broken JSON, an array at the top and pools of the wrong type share one error
    // prefix. Comparing rfind(text, 0) with 0 is a test for "starts with": the rest of the message
    // is the parser's own and is not fixed here.
    for (const char* bad : {"", "{", "[1]", R"({"pools":5})"})
        EXPECT_EQ(node::PoolUsageFromDf(bad, "rbd").error().text().rfind("反序列化 ceph df json 失败: ", 0), 0u)
            << bad;
}

TEST(CephAnswers, HealthFromStatus) {
    // The same object goes through all the calls below, so each one also has to replace what the
    // one before it left behind.
    model::CephPoolUsage u;
    ASSERT_TRUE(node::AddHealthFromStatus(R"({"health":{"status":"HEALTH_OK","checks":{}}})", u));
    EXPECT_EQ(u.ToJson()["Cluster_Health"].dump(), R"({"Status":"HEALTH_OK","Reasons":null})");

    // The checks are not in alphabetical order here, which makes the sorted result meaningful. ODD
    // has a number where an object is expected: its name is still reported, with an empty message.
    const std::string warn = R"({"health":{"status":"HEALTH_WARN","checks":{
        "POOL_NO_REDUNDANCY":{"severity":"HEALTH_WARN","summary":{"message":"1 pool(s) have no replicas configured"}},
        "OSDMAP_FLAGS":{"severity":"HEALTH_WARN","summary":{"message":"noout flag(s) set"}},
        "ODD":{"summary":5}}}})";
    ASSERT_TRUE(node::AddHealthFromStatus(warn, u));
    EXPECT_EQ(u.HealthStatus, "HEALTH_WARN");
    ASSERT_TRUE(u.Reasons);
    EXPECT_EQ(*u.Reasons, (std::vector<std::string>{"[ODD]: ", "[OSDMAP_FLAGS]: noout flag(s) set",
                                                    "[POOL_NO_REDUNDANCY]: 1 pool(s) have no replicas configured"}))
        << "sorted by check name";
    ASSERT_TRUE(node::AddHealthFromStatus(R"({"health":{"status":"HEALTH_ERR"}})", u));
    // HEALTH_OK above gave null reasons, whereas an error state without any checks gives an empty
    // list. The two warnings from the previous call must be gone.
    EXPECT_EQ(u.ToJson()["Cluster_Health"].dump(), R"({"Status":"HEALTH_ERR","Reasons":[]})");
    EXPECT_EQ(node::AddHealthFromStatus("{{", u).error().text().rfind("failed to parse ceph status json: ", 0), 0u);
    ASSERT_TRUE(node::AddHealthFromStatus(R"({"health":{"status":7}})", u)) << "a wrong type does not throw";
}

TEST(CephAnswers, ConfigurationAndConnectFailures) {
    node::CephClientOptions o;
    // The missing file makes the call fail while reading the configuration, before any connection
    // is tried. The distinct prefix lets a reader of the message tell the two stages apart.
    o.conf = "/nonexistent/vantrel-test/ceph.conf";
    o.timeout = 2s;
    auto u = node::GetPoolUsage(o, "rbd");
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().text().rfind("failed to read ceph config: ", 0), 0u) << u.error().text();

    // A monitor that never answers: librados alone would wait 300 s; the
    // time-out of 1 s ends the connect with the connect text (a hang here
    // ends in the test's own time-out).
    test::TempDir dir;
    // Authentication is switched off in this file, so no keyring is needed and the attempt gets as
    // far as the monitor's address. Nothing is expected to listen on port 1 of the loopback
    // address.
    o.conf = dir.write("ceph.conf",
                       "[global]\nmon host = 127.0.0.1:1\nauth cluster required = none\n"
                       "auth service required = none\nauth client required = none\n");
    o.timeout = 1s;
    u = node::GetPoolUsage(o, "rbd");
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().text().rfind("failed to connect to ceph cluster: ", 0), 0u) << u.error().text();
}

// --- a path's usage ------------------------------------------------------------------

TEST(DirUsage, RootProcAndMissing) {
    auto root = node::GetLocalDiskUsage("/");
    ASSERT_TRUE(root) << root.error().text();
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs("/", &vfs), 0);
    const uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    // Only the total is compared exactly, as used and available space on the root file system may
    // change between the two queries.
    EXPECT_DOUBLE_EQ(root->TotalGB, model::GiBCut2(total));
    EXPECT_EQ(root->Path, "/");
    EXPECT_EQ(root->UsagePercent.back(), '%');
    // The proc file system reports zero blocks, which makes this the division-by-zero case: the
    // percentage must come out as 0.00%, not as nan. The dumped text also fixes the spelling of
    // the keys, Avail_Gb with its small b included.
    auto proc = node::GetLocalDiskUsage("/proc");
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->ToJson().dump(),
              R"({"Path":"/proc","Total_GB":0.0,"Used_GB":0.0,"Avail_Gb":0.0,"Usage_Percent":"0.00%"})");
    auto missing = node::GetLocalDiskUsage("/nonexistent/vantrel-test");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text().rfind("无法获取路径 [/nonexistent/vantrel-test] 的磁盘信息: ", 0), 0u);
}

TEST(GiBCut2, CutsNotRounds) {
    // Integer division makes kGiB / 100 equal 10737418, so 57 of them are just short of 0.57 GiB
    // and the cut leaves 1.56. UINT64_MAX turned into a double first would round up to 2^64 and
    // give 17179869184, so the expected .99 requires the cutting to be done in integers.
    struct Case {
        uint64_t bytes;
        double gib;
    } cases[] = {{0, 0}, {kGiB - 1, 0.99}, {kGiB, 1}, {kGiB / 100 * 57 + kGiB, 1.56}, {UINT64_MAX, 17179869183.99}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(model::GiBCut2(c.bytes), c.gib) << c.bytes;
}

// --- the executable out of an archive -------------------------------------------------

Status extractToString(const std::string& archive, std::string& out, node::ExtractLimits limits = {}) {
    // Cleared first, so that one string can serve several calls. After a failure it may hold
    // whatever was delivered before the error, so callers look at the status first.
    out.clear();
    return node::ExtractFileFromTarGzMemory(archive, "vantrel-server", [&](std::string_view p) -> Status {
        // The contents may arrive in several pieces, hence append and not assign. The empty Status
        // returned means success.
        out.append(p);
        return {};
    }, limits);
}

TEST(TarExtract, Entries) {
    using test::BuildTar;
    using test::TarEntry;
    // One text serves every entry that does not qualify. The name must match exactly, without a
    // directory or a ./ in front, and the entry must be a regular file, so links and directories
    // of the right name count as not found.
    const std::string kNotFound = "在压缩包中未找到名为 'vantrel-server' 的二进制文件";
    struct Case {
        const char* what;
        std::string archive;
        std::string want;  // contents, or the start of the error text
        bool ok;
    } cases[] = {
        {"top-level file among others",
         BuildTar({{"README", "read me"}, {"vantrel-server", "NEW-BINARY"}, {"vantrel-server.sig", "x"}}),
         "NEW-BINARY", true},
        {"the first of two", BuildTar({{"vantrel-server", "one"}, {"vantrel-server", "two"}}), "one", true},
        {"an empty executable", BuildTar({{"vantrel-server", ""}}), "", true},
        {"in a sub-directory", BuildTar({{"dist/vantrel-server", "x"}}), kNotFound, false},
        {"with a ./ prefix", BuildTar({{"./vantrel-server", "x"}}), kNotFound, false},
        {"a symbolic link",
         BuildTar({{"vantrel-server", "", TarEntry::Symlink, "/bin/sh"}}), kNotFound, false},
        {"a hard link to another entry",
         BuildTar({{"other", "payload"}, {"vantrel-server", "", TarEntry::Hardlink, "other"}}), kNotFound, false},
        {"a directory", BuildTar({{"vantrel-server", "", TarEntry::Dir}}), kNotFound, false},
        {"an uncompressed tar", BuildTar({{"vantrel-server", "x"}}, false), "压缩包不是 gzip 压缩的 tar 格式", false},
        {"not an archive", "this is not an archive at all, just text", "打开压缩包失败: ", false},
        {"empty input", "", "", false},
        {"gzip of a text", BuildTar({}, true).substr(0, 10), "", false},
    };
    // The last case keeps just the first 10 bytes of a compressed archive, which is the fixed gzip
    // header with no data after it. It and the empty input must fail, but their wording is left
    // open.
    for (const auto& c : cases) {
        std::string out;
        auto st = extractToString(c.archive, out);
        if (c.ok) {
            ASSERT_TRUE(st) << c.what << ": " << st.error().text();
            EXPECT_EQ(out, c.want) << c.what;
        } else {
            ASSERT_FALSE(st) << c.what;
            // Only the start of the message is compared. An empty expected text therefore accepts
            // any error, which the last two cases rely on.
            EXPECT_EQ(st.error().text().rfind(c.want, 0), 0u) << c.what << ": " << st.error().text();
        }
    }
    // A truncated archive fails with libarchive's text instead of handing
    // out part of the file as if whole.
    const std::string whole = BuildTar({{"vantrel-server", std::string(200000, 'z')}});
    std::string out;
    EXPECT_FALSE(extractToString(whole.substr(0, whole.size() / 2), out));
}

TEST(TarExtract, SizeCaps) {
    using test::BuildTar;
    // One cap applies to the wanted entry, the other to everything unpacked on the way to it. The
    // number in the error text tells which one was hit: 1048576 for the entry, 4194304 for the
    // whole.
    node::ExtractLimits small{.maxEntryBytes = kMiB, .maxUnpackedBytes = 4 * kMiB};
    std::string out;
    // The executable itself over its cap.
    auto st = extractToString(BuildTar({{"vantrel-server", std::string(kMiB + 1, 'a')}}), out, small);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "解压后的文件超过上限 1048576 字节");
    // At the cap exactly: fine.
    EXPECT_TRUE(extractToString(BuildTar({{"vantrel-server", std::string(kMiB, 'a')}}), out, small));
    // A small archive that unpacks to a flood before the executable.
    const std::string bomb = BuildTar({{"filler", std::string(16 * kMiB, '\0')}, {"vantrel-server", "x"}});
    // Sixteen MiB of zeros compress to very little, so the size of the archive gives no hint of
    // the flood. The cap has to count bytes after decompression, and it has to count entries that
    // are skipped as well.
    EXPECT_LT(bomb.size(), 100 * 1024u);
    st = extractToString(bomb, out, small);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "解压后的文件超过上限 4194304 字节");
    // A header announcing more than the cap is refused before any byte.
    bool called = false;
    // The entry of 2 MiB lies above the entry cap but below the total of 4 MiB, so only the entry
    // cap can refuse it. The callback merely records whether it was reached; a caller writing to a
    // file would otherwise have begun to write.
    st = node::ExtractFileFromTarGzMemory(
        BuildTar({{"vantrel-server", std::string(2 * kMiB, 'b')}}), "vantrel-server",
        [&](std::string_view) -> Status {
            called = true;
            return {};
        },
        small);
    EXPECT_FALSE(st);
    EXPECT_FALSE(called);
}

// --- the self-upgrade ------------------------------------------------------------------

std::set<std::string> listDir(const std::string& dir) {
    // A set makes the comparison independent of the order in which the directory returns its
    // entries. Subdirectories are listed by name but not entered.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// A node service over a temporary upgrade directory holding an "installed"
// executable, a loopback server for the archives, and a restart recorder.
class Upgrade : public ::testing::Test {
protected:
    // Googletest builds a new fixture object for each test, so each one starts with its own
    // directories, server, service and an executable holding OLD-BINARY.
    void SetUp() override {
        exe = dir.file("vantrel-server");
        std::ofstream(exe) << "OLD-BINARY";
        ::chmod(exe.c_str(), 0755);
        // The log lies outside the upgrade directory: a restart that runs late must not add a file
        // to the listings the tests compare.
        restartLog = logDir.file("restart.log");
        service::NodeService::Options o;
        o.upgrade.dir = dir.path().string();
        // The log path is handed to the shell as a parameter and not pasted into the script, so no
        // character in it needs quoting. The second "sh" fills $0, which makes the path $1.
        o.upgrade.restartCommand = {"/bin/sh", "-c", "echo restarted >> \"$1\"", "sh", restartLog};
        // These limits are small so that the refusals come quickly: answers held back for 10 s
        // exceed the 2 s, and bodies of 4 MiB + 1 exceed the cap. The same cap also bounds the
        // unpacked executable.
        o.upgrade.downloadTimeout = 2s;
        o.upgrade.maxBytes = 4 * kMiB;
        o.upgrade.restartDelay = 50ms;
        node = std::make_unique<service::NodeService>(
            service::NodeService::Dependencies{parts.general, parts.influx, parts.network, ovs, stats}, o);
    }

    // Goes directly to the service, past the handler, for a path on the fixture's own server.
    Status upgrade(const std::string& path, const std::string& md5) {
        return node->PrepareOtaUpgrade({server.url() + path, md5});
    }

    // The executable byte-identical and nothing else left in the directory.
    void expectUntouched(const std::string& what) {
        // Checks contents and listing together: a refused upgrade must neither touch the
        // executable nor leave a partial download or an unpacked file beside it.
        EXPECT_EQ(test::TempDir::read(exe), "OLD-BINARY") << what;
        EXPECT_EQ(listDir(dir.path().string()), std::set<std::string>{"vantrel-server"}) << what;
    }

    test::ServiceParts parts;
    utils::OvsTools ovs{{"/nonexistent/vantrel-test/ovs-vsctl"}};
    metrics::ProcHostStats stats;
    test::TempDir dir, logDir;
    std::string exe, restartLog;
    // Guards the map inside the server's handler, which runs outside the test's thread. Tests fill
    // the map without taking the lock, so an entry has to be in place before the first request is
    // made.
    std::mutex archivesMutex;
    std::map<std::string, test::LoopbackServer::Response> archives;  // path -> answer
    // Looks the path up at each request, so a test can register answers although the server is
    // already running. Paths nobody registered give 404, which the case /missing depends on. The
    // server is declared after the map and the mutex, so it is destroyed before them.
    test::LoopbackServer server{[this](const test::LoopbackServer::Request& r) {
        std::lock_guard lock(archivesMutex);
        auto it = archives.find(r.path);
        if (it == archives.end()) return test::LoopbackReply(404, "not found");
        return it->second;
    }};
    // Last among the members and so destroyed first, while the server, the statistics source and
    // the other parts are still there.
    std::unique_ptr<service::NodeService> node;
};

TEST_F(Upgrade, ReplacesTheExecutableAtomicallyThenRestarts) {
    test::LogCapture logs;
    const std::string archive = test::BuildTar({{"README", "notes"}, {"vantrel-server", "NEW-BINARY"}});
    archives["/a.tar.gz"] = test::LoopbackReply(200, archive);
    // The running agent holds its executable open: the rename leaves that
    // open file as it was.
    std::ifstream held(exe);
    handler::NodeHandler h(*node);
    auto outcome = h.OtaUpgradeAgent({server.url() + "/a.tar.gz", test::Md5Hex(archive)});
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->dump(), "{}");
    EXPECT_EQ(test::TempDir::read(exe), "NEW-BINARY");
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    // The mask 07777 takes in the set-user-id, set-group-id and sticky bits as well, so none of
    // them may be set either. Extraction alone leaves a file with mode 0600; the upgrade has to
    // widen it before the service can start from it.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(listDir(dir.path().string()), std::set<std::string>{"vantrel-server"});
    // The stream was opened before the upgrade and is read only now. Had the new contents been
    // written into the existing file, this would return NEW-BINARY.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(held), {}), "OLD-BINARY");
    // The restart follows on the executor, and its child is waited for.
    for (int i = 0; i < 200 && test::TempDir::read(restartLog).empty(); ++i) std::this_thread::sleep_for(20ms);
    // Exactly one line: the command ran once. The restart is asynchronous, so the loop above
    // allows it up to 200 * 20 ms = 4 s.
    EXPECT_EQ(test::TempDir::read(restartLog), "restarted\n");
    for (const char* line : {"📥 开始从 [", "✅ 下载完成 (大小: ", "📦 成功从压缩包中解压出核心程序",
                             "🔒 OTA 升级包验证及部署成功！", ">>> 正在拉起 Systemd 执行自重启指令..."})
        EXPECT_TRUE(logs.contains(line)) << line << "\n" << logs.text();
}

TEST_F(Upgrade, RefusalsLeaveTheExecutableAndNoFile) {
    using test::BuildTar;
    using test::TarEntry;
    const std::string good = BuildTar({{"vantrel-server", "NEW-BINARY"}});
    const std::string sub = BuildTar({{"dist/vantrel-server", "NEW"}});
    const std::string dot = BuildTar({{"./vantrel-server", "NEW"}});
    const std::string link = BuildTar({{"vantrel-server", "", TarEntry::Symlink, "/bin/sh"}});
    const std::string plain = BuildTar({{"vantrel-server", "NEW"}}, false);
    // Repeated bytes compress well, so this archive passes the download cap and is refused only on
    // unpacking. The body called huge is sent uncompressed and already breaks the cap during the
    // download, which is why the two cases expect different texts.
    const std::string bigEntry = BuildTar({{"vantrel-server", std::string(4 * kMiB + 1, 'x')}});
    const std::string huge(4 * kMiB + 1, 'h');
    std::string upper = test::Md5Hex(good);
    // The cast to unsigned char is required because toupper is undefined for negative values. The
    // result differs from the real checksum in case alone, and the first case expects a refusal:
    // the comparison is case-sensitive.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    archives["/good"] = test::LoopbackReply(200, good);
    archives["/sub"] = test::LoopbackReply(200, sub);
    archives["/dot"] = test::LoopbackReply(200, dot);
    archives["/link"] = test::LoopbackReply(200, link);
    archives["/plain"] = test::LoopbackReply(200, plain);
    archives["/big-entry"] = test::LoopbackReply(200, bigEntry);
    archives["/huge"] = test::LoopbackReply(200, huge);
    archives["/cut"] = test::LoopbackReply(200, good, [&](auto& r) { r.cutAfter = good.size() / 2; });
    // The body begins to arrive but comes 8 bytes at a time with pauses of 10 s, so the time-out
    // must cover the transfer itself. The /late answer covers the other half, waiting for a
    // response that does not begin.
    archives["/stall"] = test::LoopbackReply(200, good, [](auto& r) {
        r.piece = 8;
        r.pause = 10s;
    });
    archives["/late"] = test::LoopbackReply(200, good, [](auto& r) { r.delay = 10s; });
    archives["/server-error"] = test::LoopbackReply(500, "boom");
    const std::string kNotFound = "解压提取失败: 在压缩包中未找到名为 'vantrel-server' 的二进制文件";
    // For the unsuitable archives the checksum given is their real one, so they pass that check
    // and the refusal has to come from the download cap or the unpacking. For /cut, /stall and
    // /late it is that of the whole file, so the transport alone is at fault.
    struct Case {
        std::string url;  // a path on the server, or a whole URL
        std::string md5;
        std::string want;  // the error text, or its start
    } cases[] = {
        {"/good", upper, "MD5 校验不通过！预期: " + upper + ", 实际: " + test::Md5Hex(good)},
        {"/good", test::Md5Hex("other"), "MD5 校验不通过！预期: " + test::Md5Hex("other")},
        {"/missing", test::Md5Hex(good), "下载失败，HTTP 状态码: 404"},
        {"/server-error", test::Md5Hex(good), "下载失败，HTTP 状态码: 500"},
        {"/cut", test::Md5Hex(good), "下载请求失败: "},
        {"/stall", test::Md5Hex(good), "下载请求失败: "},
        {"/late", test::Md5Hex(good), "下载请求失败: "},
        {"/huge", test::Md5Hex(huge), "下载请求失败: "},
        {"/big-entry", test::Md5Hex(bigEntry), "解压提取失败: 解压后的文件超过上限 4194304 字节"},
        {"/sub", test::Md5Hex(sub), kNotFound},
        {"/dot", test::Md5Hex(dot), kNotFound},
        {"/link", test::Md5Hex(link), kNotFound},
        {"/plain", test::Md5Hex(plain), "解压提取失败: 压缩包不是 gzip 压缩的 tar 格式"},
        {"ftp://127.0.0.1/x.tar.gz", test::Md5Hex(good), "下载地址无效，只支持 http 或 https: ftp://127.0.0.1/x.tar.gz"},
        {"file:///etc/passwd", test::Md5Hex(good), "下载地址无效，只支持 http 或 https: file:///etc/passwd"},
        {"not a url", test::Md5Hex(good), "下载地址无效"},
    };
    for (const auto& c : cases) {
        const std::string url = c.url.starts_with("/") ? server.url() + c.url : c.url;
        auto st = node->PrepareOtaUpgrade({url, c.md5});
        ASSERT_FALSE(st) << c.url;
        EXPECT_EQ(st.error().text().rfind(c.want, 0), 0u) << c.url << ": " << st.error().text();
        // Checked after every case and not just at the end, so a leftover is reported against the
        // URL that caused it.
        expectUntouched(c.url);
    }
    // After all that, a good archive still goes in.
    ASSERT_TRUE(upgrade("/good", test::Md5Hex(good)));
    EXPECT_EQ(test::TempDir::read(exe), "NEW-BINARY");
}

TEST_F(Upgrade, OneAtATime) {
    const std::string good = test::BuildTar({{"vantrel-server", "NEW-BINARY"}});
    std::promise<void> requested;
    // Setting a promise twice throws, so only the first request to arrive may signal. The exchange
    // makes that decision atomic.
    std::atomic<bool> once{false};
    std::promise<void> release;
    // Shared, so that more than one request could wait on the same release; a plain future allows
    // just one consumer.
    auto released = release.get_future().share();
    test::LoopbackServer slow([&](const test::LoopbackServer::Request&) {
        if (!once.exchange(true)) requested.set_value();
        released.wait();
        return test::LoopbackReply(200, good);
    });
    auto first = std::async(std::launch::async, [&] { return node->PrepareOtaUpgrade({slow.url() + "/a", test::Md5Hex(good)}); });
    // From here on the first upgrade is certain to be inside its download, so the second call
    // overlaps it without any guess about timing. The fixture's 2 s time-out runs for the first
    // one meanwhile, so nothing slow belongs between this line and the release.
    requested.get_future().wait();
    auto second = node->PrepareOtaUpgrade({server.url() + "/whatever", test::Md5Hex(good)});
    // The first download waits for the release: nothing may stop the test
    // before it.
    EXPECT_FALSE(second);
    if (!second) {
        EXPECT_EQ(second.error().text(), "已有升级任务正在进行，请稍后再试");
    }
    release.set_value();
    auto st = first.get();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(test::TempDir::read(exe), "NEW-BINARY");
    // The second call pointed at the fixture's server and not the slow one, so an empty request
    // list proves that the refusal came before any network access.
    EXPECT_EQ(server.Requests().size(), 0u) << "the refused request downloaded nothing";
}

// Links planted at the names an upgrade could use, and a umask that lets
// everyone write: the download still goes into a file only the agent can
// read, nothing is written through a link, and the executable ends up 0755.
TEST_F(Upgrade, PrivateFilesUnderALooseUmaskAndPlantedLinks) {
    const std::string good = test::BuildTar({{"vantrel-server", "NEW-BINARY"}});
    // Outside the upgrade directory, so its contents show whether anything was written through one
    // of the links.
    const std::string victim = logDir.write("victim", "VICTIM");
    const std::set<std::string> planted = {"vantrel-server.tar.gz", "vantrel-server.new", "vantrel-server.tmp"};
    for (const auto& name : planted) fs::create_symlink(victim, dir.file(name));
    std::map<std::string, mode_t> seen;  // files of the attempt during the download, with their modes
    test::LoopbackServer watching([&](const test::LoopbackServer::Request&) {
        // The handler looks into the directory while the agent waits for the answer, which is the
        // moment the download file exists. The executable and the planted links are skipped, so
        // what remains belongs to the attempt.
        for (const auto& e : fs::directory_iterator(dir.path())) {
            const std::string name = e.path().filename().string();
            if (name == "vantrel-server" || planted.count(name)) continue;
            struct stat st {};
            // lstat describes the entry itself; stat would follow a link and report its target's
            // type and mode.
            if (::lstat(e.path().c_str(), &st) == 0) seen[name] = st.st_mode;
        }
        return test::LoopbackReply(200, good);
    });
    // The umask belongs to the whole process, so it is put back before the first assertion can
    // leave the test early. With 0 nothing is masked out, so the 0600 seen below has to come from
    // the agent itself.
    const mode_t old = ::umask(0);
    auto st = node->PrepareOtaUpgrade({watching.url() + "/a", test::Md5Hex(good)});
    ::umask(old);
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_EQ(seen.size(), 1u) << "one archive file while downloading";
    EXPECT_TRUE(S_ISREG(seen.begin()->second));
    EXPECT_EQ(seen.begin()->second & 07777, 0600u) << seen.begin()->first;
    EXPECT_EQ(test::TempDir::read(victim), "VICTIM");
    EXPECT_EQ(test::TempDir::read(exe), "NEW-BINARY");
    struct stat st2 {};
    ASSERT_EQ(::lstat(exe.c_str(), &st2), 0);
    EXPECT_TRUE(S_ISREG(st2.st_mode));
    EXPECT_EQ(st2.st_mode & 07777, 0755u);
    // The planted links are expected to be still there: the upgrade neither uses nor removes names
    // it did not create.
    std::set<std::string> want = planted;
    want.insert("vantrel-server");
    EXPECT_EQ(listDir(dir.path().string()), want) << "nothing of the attempt left behind";
}

TEST_F(Upgrade, ExtractionIntoAFreshFileOnly) {
    const std::string archive = dir.file("a.tar.gz");
    std::ofstream(archive) << test::BuildTar({{"vantrel-server", "NEW"}});
    const std::string target = logDir.file("out");
    ASSERT_TRUE(node->extractBinaryFromTarGz(archive, target));
    EXPECT_EQ(test::TempDir::read(target), "NEW");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // Only the owner can read or write a freshly extracted file. Making it executable is a later
    // step of the upgrade, not of this method.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An existing target (or a link planted there) is never written through.
    EXPECT_FALSE(node->extractBinaryFromTarGz(archive, target));
    const std::string planted = logDir.file("planted");
    // The link points to the installed executable, so following it would replace the agent's
    // contents without the checksum or the rename.
    fs::create_symlink(exe, planted);
    EXPECT_FALSE(node->extractBinaryFromTarGz(archive, planted));
    EXPECT_EQ(test::TempDir::read(exe), "OLD-BINARY");
    // A failed extraction leaves no target.
    std::ofstream(archive, std::ios::trunc) << test::BuildTar({{"dist/vantrel-server", "NEW"}});
    // The archive now holds the executable only under dist/, so the entry is not found. The target
    // must not remain as an empty file, or its existence would block the next attempt at the same
    // name.
    EXPECT_FALSE(node->extractBinaryFromTarGz(archive, logDir.file("out2")));
    EXPECT_FALSE(fs::exists(logDir.file("out2")));
}

TEST_F(Upgrade, RestartFailureIsLoggedOnly) {
    test::LogCapture logs;
    // A second service with its own options, since the fixture's was built with a restart command
    // that works. The program named here does not exist, so starting it fails.
    service::NodeService::Options o;
    o.upgrade.dir = dir.path().string();
    o.upgrade.restartCommand = {"/nonexistent/vantrel-test/systemctl", "restart", "vantrel-server"};
    o.upgrade.restartDelay = 10ms;
    service::NodeService failing({parts.general, parts.influx, parts.network, ovs, stats}, o);
    // The caller learns nothing of the outcome from this call. The failure happens later, after
    // the 10 ms delay, so the test polls the log for up to 4 s.
    failing.TriggerAsyncRestart();
    for (int i = 0; i < 200 && !logs.contains("❌ 触发 restart 失败: "); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(logs.contains("❌ 触发 restart 失败: ")) << logs.text();
}

// --- the routes' own checks -------------------------------------------------------------

TEST_F(Upgrade, RouteTexts) {
    // The fixture is used here for its ready-made service, not for upgrades.
    handler::NodeHandler h(*node);
    // Builds a request with nothing but query parameters. A multimap allows a key to be repeated,
    // and an empty one stands for a call without any.
    auto query = [](std::multimap<std::string, std::string> q) {
        handler::Request r;
        r.query = std::move(q);
        return r;
    };
    // An absent pool and an empty one get the same answer, given before any cluster is asked, so
    // the test needs no Ceph.
    EXPECT_EQ(h.GetCephInfo(query({})).error().text(), "存储池名称不能为空");
    EXPECT_EQ(h.GetCephInfo(query({{"pool", ""}})).error().text(), "存储池名称不能为空");
    // Without a path the name between the brackets is empty; the route does not fall back to the
    // root directory.
    EXPECT_EQ(h.GetLocalDiskUsageHandler(query({})).error().text(), "指定路径[]不存在");
    EXPECT_EQ(h.GetLocalDiskUsageHandler(query({{"path", "/nonexistent/x"}})).error().text(),
              "指定路径[/nonexistent/x]不存在");
    auto proc = h.GetLocalDiskUsageHandler(query({{"path", "/proc"}}));
    ASSERT_TRUE(proc);
    EXPECT_EQ((*proc)["info"]["Usage_Percent"], "0.00%");
    auto m = h.GetNodeMetricsHandler(query({}));
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["info"]["node_id"], "Vantrel-Node-01");
    // Sixteen fields, the same number as in the key list checked for an empty reading, so a new
    // figure has to be counted here too.
    EXPECT_EQ((*m)["info"].size(), 16u);
}

}  // namespace
}  // namespace vantrel
