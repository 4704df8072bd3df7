// Guest metrics: rates from two samples, the statistics record reader, the
// bulk fetch against libvirt's test driver, the collectors' schedule and the
// metric routes.

#include <gtest/gtest.h>

#include <libvirt/libvirt.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../support/log_capture.h"
#include "../support/service_parts.h"
#include "core/periodic_task.h"
#include "handler/vm_handler.h"
#include "service/vm_metrics.h"
#include "service/vm_service.h"
#include "utils/libvirt/connection.h"
#include "utils/libvirt/lookup.h"
#include "utils/metrics/call_within.h"
#include "utils/metrics/domain_stats.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kNodeUri = "test://" + std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/node.xml";
// The socket path does not exist, so connecting fails even on a machine where a real libvirt
// daemon is running.
const std::string kDeadUri = "qemu+unix:///system?socket=/nonexistent/vantrel-test/libvirt-sock";
// Counts bytes per MiB, but serves equally as KiB per GiB, which is how the balloon figures below
// use it.
constexpr uint64_t kMiB = 1048576;

// Five neighbouring arguments share one type, so a swapped pair still compiles. The order is CPU
// nanoseconds, disk read, disk write, network received, network sent.
model::VmSnapshot Sample(uint64_t cpu, uint64_t rd, uint64_t wr, uint64_t rx, uint64_t tx, Clock::time_point t) {
    model::VmSnapshot s;
    s.CpuTimeNs = cpu;
    s.DiskReadBytes = rd;
    s.DiskWriteBytes = wr;
    s.NetRxBytes = rx;
    s.NetTxBytes = tx;
    s.Timestamp = t;
    return s;
}

TEST(Round2, HalfAwayFromZero) {
    struct Case {
        double in, out;
    } cases[] = {{0.125, 0.13}, {-0.125, -0.13}, {0.375, 0.38}, {2.5, 2.5}, {1.994, 1.99}, {0, 0}, {99.995001, 100}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(model::round2(c.in), c.out) << c.in;
}

// Each row gives two samples and the five rates expected from them. In "steady load", 5 s of CPU
// time over 10 s is 50 %, and 10 MiB read over the same 10 s is 1 MiB/s.
TEST(CalculateRates, Table) {
    const auto t0 = Clock::time_point(100s);
    // A value no row can compute, so a field that was left alone can be told from one that was set
    // to 0.
    const double kUntouched = 7.77;
    struct Case {
        const char* what;
        // A counter that went back is treated in two ways: disk and network rates become 0, while
        // the CPU rate is not written at all. The "guest restarted" row pins both.
        model::VmSnapshot prev, cur;
        Clock::time_point now;
        // Divides the CPU share: 5 s of CPU time in 10 s is 50 % on one vCPU and 12.5 % on four.
        // With 0 there is nothing to divide by and the CPU field is skipped.
        unsigned vcpus;
        double cpu, rd, wr, rx, tx;
    } cases[] = {
        {"steady load", Sample(0, 0, 0, 0, 0, t0),
         Sample(5'000'000'000, 10 * kMiB, 20 * kMiB, 4 * kMiB, 2 * kMiB, t0 + 10s), t0 + 10s, 1, 50, 1, 2, 0.4, 0.2},
        {"load spread over vCPUs", Sample(0, 0, 0, 0, 0, t0), Sample(5'000'000'000, 0, 0, 0, 0, t0 + 10s), t0 + 10s, 4,
         12.5, 0, 0, 0, 0},
        {"CPU capped at 100", Sample(0, 0, 0, 0, 0, t0), Sample(30'000'000'000, 0, 0, 0, 0, t0 + 10s), t0 + 10s, 2, 100,
         0, 0, 0, 0},
        {"guest restarted: every counter went back",
         Sample(9'000'000'000, 50 * kMiB, 50 * kMiB, 50 * kMiB, 50 * kMiB, t0),
         Sample(1'000'000'000, kMiB, kMiB, kMiB, kMiB, t0 + 10s), t0 + 10s, 2, kUntouched, 0, 0, 0, 0},
        {"one counter reset, the others go on", Sample(0, 50 * kMiB, 0, 0, 0, t0),
         Sample(0, kMiB, 10 * kMiB, 0, 0, t0 + 10s), t0 + 10s, 1, 0, 0, 1, 0, 0},
        {"no vCPU entries: CPU untouched", Sample(0, 0, 0, 0, 0, t0), Sample(5'000'000'000, 0, 0, 0, 0, t0 + 10s),
         t0 + 10s, 0, kUntouched, 0, 0, 0, 0},
        {"same instant: all untouched", Sample(0, 0, 0, 0, 0, t0), Sample(5'000'000'000, kMiB, kMiB, kMiB, kMiB, t0),
         t0, 1, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched},
        {"clock behind the sample: all untouched", Sample(0, 0, 0, 0, 0, t0),
         Sample(5'000'000'000, kMiB, kMiB, kMiB, kMiB, t0 - 1s), t0 - 1s, 1, kUntouched, kUntouched, kUntouched,
         kUntouched, kUntouched},
        // 1/8 MiB/s and 1/8 % are exact in binary: rounding half away from zero.
        {"rounding", Sample(0, 0, 0, 0, 0, t0), Sample(0, kMiB / 8, 3 * kMiB / 8, 0, 0, t0 + 1s), t0 + 1s, 1, 0, 0.13,
         0.38, 0, 0},
        {"sub-second interval", Sample(0, 0, 0, 0, 0, t0), Sample(0, kMiB, 0, 0, 0, t0 + 500ms), t0 + 500ms, 1, 0, 2, 0,
         0, 0},
    };
    for (const auto& c : cases) {
        model::VmMetrics m;
        m.CpuUsageRate = m.DiskReadRateMB = m.DiskWriteRateMB = m.NetRxRateMB = m.NetTxRateMB = kUntouched;
        // Memory is not a rate, so calculateRates must leave this 3 as it is.
        m.MemoryMaxGB = 3;
        // The current sample comes before the previous one; both have the same type, so swapping
        // them would compile and turn growing counters into resets.
        service::calculateRates(m, c.cur, c.now, c.prev, c.vcpus);
        EXPECT_DOUBLE_EQ(m.CpuUsageRate, c.cpu) << c.what;
        EXPECT_DOUBLE_EQ(m.DiskReadRateMB, c.rd) << c.what;
        EXPECT_DOUBLE_EQ(m.DiskWriteRateMB, c.wr) << c.what;
        EXPECT_DOUBLE_EQ(m.NetRxRateMB, c.rx) << c.what;
        EXPECT_DOUBLE_EQ(m.NetTxRateMB, c.tx) << c.what;
        EXPECT_EQ(m.MemoryMaxGB, 3) << c.what;
    }
}

// Leaves the balloon and disk fields at their defaults; a test that needs them sets them
// afterwards. With the default of one vCPU, the CPU percentage is not divided.
metrics::DomainCounters Guest(const std::string& name, uint64_t cpu, std::vector<metrics::NicCounters> nics,
                              unsigned vcpus = 1) {
    metrics::DomainCounters g;
    g.name = name;
    g.cpuTimeNs = cpu;
    g.vcpuEntries = vcpus;
    g.nics = std::move(nics);
    return g;
}

// The steps depend on their order: each call compares its counters with the sample the previous
// call left in the cache, then stores its own.
TEST(CalculateMetrics, BaselinesAcrossCycles) {
    service::MonitorCache cache;
    const auto t0 = Clock::time_point(1000s);

    // First sight: memory from the balloon, no rates yet.
    auto first = Guest("calc-a", 1'000'000'000, {{"vnet0", 0, 0}, {"vnet1", 0, 0}});
    first.hasBalloon = true;
    first.balloonMaximumKiB = 2 * kMiB;            // 2 GiB
    // Used memory is maximum minus usable, so 2 - 0.625 = 1.375 GiB, which is reported as 1.38.
    first.balloonUsableKiB = kMiB / 2 + kMiB / 8;  // 0.625 GiB
    auto m = service::CalculateMetrics({first, Guest("calc-b", 0, {})}, t0, cache);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m["calc-a"].MemoryMaxGB, 2);
    EXPECT_EQ(m["calc-a"].MemoryUsedGB, 1.38);  // 1.375 rounded away from zero
    // The guest already has 1 s of CPU time, but a running total without an earlier sample says
    // nothing about the current load.
    EXPECT_EQ(m["calc-a"].CpuUsageRate, 0);
    EXPECT_EQ(m["calc-b"].MemoryMaxGB, 0) << "no balloon statistics: no memory figures";

    // Ten seconds on: both NICs count towards the network rates.
    auto second = Guest("calc-a", 3'000'000'000, {{"vnet0", 10 * kMiB, kMiB}, {"vnet1", 20 * kMiB, 9 * kMiB}});
    m = service::CalculateMetrics({second}, t0 + 10s, cache);
    // (3 s - 1 s) of CPU time over 10 s is 20 %. The network totals are summed over both NICs
    // first: (10 + 20) MiB / 10 s = 3 and (1 + 9) MiB / 10 s = 1.
    EXPECT_EQ(m["calc-a"].CpuUsageRate, 20);
    EXPECT_EQ(m["calc-a"].NetRxRateMB, 3);
    EXPECT_EQ(m["calc-a"].NetTxRateMB, 1);

    // Restart: counters below the baseline give 0 and become the baseline.
    auto restarted = Guest("calc-a", 500'000'000, {{"vnet0", kMiB, 0}});
    m = service::CalculateMetrics({restarted}, t0 + 20s, cache);
    // 0.5 s is below the baseline of 3 s, so the rate is not computed and the field keeps the 0 of
    // a new result.
    EXPECT_EQ(m["calc-a"].CpuUsageRate, 0);
    EXPECT_EQ(m["calc-a"].NetRxRateMB, 0);
    auto cached = cache.Load("calc-a");
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->CpuTimeNs, 500'000'000u);
    EXPECT_EQ(cached->NetRxBytes, kMiB);
    auto after = Guest("calc-a", 1'500'000'000, {{"vnet0", 11 * kMiB, 0}});
    m = service::CalculateMetrics({after}, t0 + 30s, cache);
    // Measured from the restarted sample: (1.5 s - 0.5 s) / 10 s is 10 %, and (11 - 1) MiB / 10 s
    // is 1. Against the baseline from before the restart, 1.5 s would still be below 3 s and the
    // rate would stay 0.
    EXPECT_EQ(m["calc-a"].CpuUsageRate, 10);
    EXPECT_EQ(m["calc-a"].NetRxRateMB, 1);

    // The same instant again: rates stay 0, the sample is replaced anyway.
    m = service::CalculateMetrics({Guest("calc-a", 9'000'000'000, {{"vnet0", 99 * kMiB, 0}})}, t0 + 30s, cache);
    EXPECT_EQ(m["calc-a"].CpuUsageRate, 0);
    EXPECT_EQ(cache.Load("calc-a")->CpuTimeNs, 9'000'000'000u);
}

// Typed parameters as libvirt fills a statistics record.
class Params {
public:
    // The object owns the array, and this call frees the string values along with it. The adders
    // return a reference because a copy would hold the same pointer and free it a second time.
    ~Params() { virTypedParamsFree(p_, n_); }
    // libvirt may move the array when it grows, so pointer, count and capacity are all passed by
    // address and must stay together.
    Params& U(const char* k, unsigned long long v) {
        EXPECT_EQ(virTypedParamsAddULLong(&p_, &n_, &max_, k, v), 0) << k;
        return *this;
    }
    // A typed parameter carries its type. Counts and states go in as unsigned int, byte and time
    // totals as unsigned long long.
    Params& I(const char* k, unsigned v) {
        EXPECT_EQ(virTypedParamsAddUInt(&p_, &n_, &max_, k, v), 0) << k;
        return *this;
    }
    Params& S(const char* k, const char* v) {
        EXPECT_EQ(virTypedParamsAddString(&p_, &n_, &max_, k, v), 0) << k;
        return *this;
    }
    // Passes the number of filled entries, not the capacity in max_, since slots past n_ hold no
    // parameter.
    metrics::DomainCounters Parse() const { return metrics::ParseDomainStats(p_, n_); }

private:
    // Starting from null with zero counts lets the first add allocate the array.
    virTypedParameterPtr p_ = nullptr;
    int n_ = 0, max_ = 0;
};

TEST(DomainStats, ReadsARecordOfEveryGroup) {
    Params p;
    // Only cpu.time is wanted; the expected total would be off by 3 if the user and system shares
    // were added to it.
    p.U("cpu.time", 123456789).U("cpu.user", 1).U("cpu.system", 2);
    p.U("balloon.current", 1048576).U("balloon.maximum", 2097152).U("balloon.usable", 524288);
    p.I("vcpu.current", 2).I("vcpu.maximum", 4);
    // Two parameters per vCPU must still count as one entry each, so these four make 2.
    p.I("vcpu.0.state", 1).U("vcpu.0.time", 5).I("vcpu.1.state", 1).U("vcpu.1.time", 6);
    p.I("net.count", 2);
    p.S("net.0.name", "vnet7").U("net.0.rx.bytes", 100).U("net.0.tx.bytes", 200).U("net.0.rx.pkts", 9);
    p.S("net.1.name", "vnet8").U("net.1.rx.bytes", 1000).U("net.1.tx.bytes", 2000);
    p.I("block.count", 3);
    p.S("block.0.name", "vda").U("block.0.rd.bytes", 10).U("block.0.wr.bytes", 20).U("block.0.rd.reqs", 99);
    p.S("block.1.name", "vdb").U("block.1.rd.bytes", 30).U("block.1.wr.bytes", 40);
    p.S("block.2.name", "hdd");  // a CD-ROM without counters
    auto c = p.Parse();
    EXPECT_EQ(c.cpuTimeNs, 123456789u);
    EXPECT_TRUE(c.hasBalloon);
    EXPECT_EQ(c.balloonMaximumKiB, 2097152u);
    EXPECT_EQ(c.balloonUsableKiB, 524288u);
    EXPECT_EQ(c.vcpuEntries, 2u) << "vcpu.current and vcpu.maximum are not entries";
    // Disk totals are sums over the block entries: 10 + 30 read and 20 + 40 written. The third
    // device adds nothing.
    EXPECT_EQ(c.diskReadBytes, 40u);
    EXPECT_EQ(c.diskWriteBytes, 60u);
    ASSERT_EQ(c.nics.size(), 2u);
    EXPECT_EQ(c.nics[0].name, "vnet7");
    EXPECT_EQ(c.nics[0].rxBytes, 100u);
    EXPECT_EQ(c.nics[1].txBytes, 2000u);
}

TEST(DomainStats, EmptyAndOddRecords) {
    // Nothing is added, so the parser gets a null array with a count of 0 and must return plain
    // defaults.
    Params empty;
    auto c = empty.Parse();
    EXPECT_FALSE(c.hasBalloon);
    EXPECT_EQ(c.vcpuEntries, 0u);
    EXPECT_TRUE(c.nics.empty());

    // Index order, not arrival order, decides the first NIC; names that only
    // look like indexed entries are ignored.
    Params odd;
    odd.S("net.1.name", "second").U("net.1.rx.bytes", 2).S("net.0.name", "first").U("net.0.rx.bytes", 1);
    // Four near misses: an index that is not a number, an empty index, a group name that only
    // begins with "block", and an index with no field after it. The last must not create a third
    // NIC.
    odd.U("net.x.rx.bytes", 50).U("block..rd.bytes", 70).U("blockx.0.rd.bytes", 80).U("net.2", 3);
    c = odd.Parse();
    ASSERT_EQ(c.nics.size(), 2u);
    EXPECT_EQ(c.nics[0].name, "first");
    EXPECT_EQ(c.diskReadBytes, 0u);
}

TEST(CallWithin, ResultOfAnAbandonedCallIsReleasedOnceByItsThread) {
    // Static because a local class cannot use the automatic variables of its enclosing function.
    // It therefore outlives one run of the test and is reset below.
    static std::atomic<int> released{0};
    struct Owned {
        bool live = true;
        Owned() = default;
        // Moving hands the live flag on, so however often a result is moved on its way to the
        // caller, only its last holder counts as a release.
        Owned(Owned&& o) noexcept : live(std::exchange(o.live, false)) {}
        ~Owned() {
            if (live) ++released;
        }
    };
    released = 0;
    TaskExecutor executor;
    {
        auto fast = metrics::CallWithin<Owned>(executor, 10s, [] { return Owned{}; });
        ASSERT_TRUE(fast);
        // The caller still holds the result here; the count may rise only when fast leaves its
        // scope.
        EXPECT_EQ(released, 0);
    }
    EXPECT_EQ(released, 1);

    // No room on the executor: refused at once, the call never runs.
    TaskExecutor full({.workers = 1, .queue = 0});
    bool ran = false;
    auto refused = metrics::CallWithin<Owned>(full, 10s, [&] {
        ran = true;
        return Owned{};
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Unavailable);
    EXPECT_FALSE(ran);

    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    // The job blocks until go is set, so the 1 ms limit is certain to pass first and the caller
    // leaves while the job is still running.
    auto slow = metrics::CallWithin<Owned>(executor, 1ms, [&] {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return go; });
        return Owned{};
    });
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind(), ErrorKind::Timeout);
    {
        // The flag changes under the mutex; otherwise the job could test it, miss the notification
        // and then sleep for good.
        std::lock_guard lock(m);
        go = true;
    }
    cv.notify_all();
    // Polls for up to 5 s. The wait also keeps m, cv and go alive until the abandoned job, which
    // refers to them, has finished.
    for (int i = 0; i < 500 && released < 2; ++i) std::this_thread::sleep_for(10ms);
    // One release came from fast and one from the late result. A 3 would mean the late result was
    // released twice.
    EXPECT_EQ(released, 2);
}

TEST(PeriodicTask, CyclesNeverOverlapAndSurplusTicksCollapse) {
    std::mutex m;
    std::condition_variable cv;
    int started = 0, running = 0, maxRunning = 0;
    bool release = false;
    {
        // With a period of an hour the timer plays no part: every cycle after the first comes from
        // Tick.
        PeriodicTask task(1h, [&] {
            std::unique_lock lock(m);
            ++started;
            maxRunning = std::max(maxRunning, ++running);
            cv.notify_all();
            // Waiting gives up the mutex, so an overlapping cycle could get in and raise running
            // to 2, which maxRunning would record.
            cv.wait(lock, [&] { return release; });
            --running;
            cv.notify_all();
        });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return started == 1; });  // the first cycle runs at once
        lock.unlock();
        // All five ticks arrive while the first cycle is held back, so they can only be
        // remembered, not run.
        for (int i = 0; i < 5; ++i) task.Tick();
        lock.lock();
        // Stays true from here on, so later cycles pass straight through.
        release = true;
        cv.notify_all();
        cv.wait(lock, [&] { return started == 2 && running == 0; });
        lock.unlock();
        // The five ticks made one more cycle: ask for a third and stop after
        // it began, then no fourth.
        task.Tick();
        lock.lock();
        cv.wait(lock, [&] { return started == 3 && running == 0; });
        lock.unlock();
        task.Stop();
        // A tick after Stop must start nothing; a fourth cycle would show in the final count.
        task.Tick();
    }
    EXPECT_EQ(started, 3);
    EXPECT_EQ(maxRunning, 1);
}

TEST(PeriodicTask, ShortPeriodKeepsTicking) {
    std::atomic<int> n{0};
    // The counter is declared before the task and so outlives it; the callback never refers to a
    // destroyed variable.
    PeriodicTask task(1ms, [&] { ++n; });
    for (int i = 0; i < 1000 && n < 3; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_GE(n, 3);
}

class Hypervisor : public ::testing::Test {
protected:
    // Runs after the test body while the members still exist, so the connection is closed before
    // parts is destroyed.
    void TearDown() override { parts.hypervisor.CloseLibvirtConn(); }
    test::ServiceParts parts{{.hypervisorUri = kNodeUri}};
    service::MonitorCache cache;
    TaskExecutor executor;
};

TEST_F(Hypervisor, FetchCoversActiveGuestsOnly) {
    auto conn = parts.hypervisor.GetLibvirtConn();
    ASSERT_TRUE(conn);
    // kvm101 runs, kvm103 is paused (active), kvm102 is shut off. The test
    // driver reports no counters of these groups, so the figures are 0.
    auto m = service::FetchAndCalculateMetrics(*conn, executor, cache);
    ASSERT_TRUE(m) << m.error().text();
    std::vector<std::string> names;
    for (const auto& [name, _] : *m) names.push_back(name);
    // The names are compared as a sequence, so this also relies on the result being iterated in
    // name order.
    EXPECT_EQ(names, (std::vector<std::string>{"kvm101", "kvm103"}));
    // Only guests that were sampled get a baseline; the shut-off one leaves no entry in the cache.
    EXPECT_TRUE(cache.Load("kvm101"));
    EXPECT_FALSE(cache.Load("kvm102"));

    auto flows = service::FetchVmNetFlows(*conn, executor);
    ASSERT_TRUE(flows) << flows.error().text();
    EXPECT_TRUE(flows->empty()) << "guests without interface entries get no record";

    // Started, the shut-off guest appears.
    auto ref = libvirt::GetDomPtr(parts.hypervisor, "kvm102");
    // The guest is looked up through the same parts.hypervisor that supplied conn, since its start
    // has to be visible to the next fetch on conn.
    ASSERT_TRUE(ref);
    ASSERT_EQ(virDomainCreate(ref->dom.get()), 0);
    m = service::FetchAndCalculateMetrics(*conn, executor, cache);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->count("kvm102"), 1u);
}

TEST_F(Hypervisor, MetricRoutes) {
    service::VmService vm(parts.Deps(), {});
    handler::VmHandler h(vm);
    // Errors also travel with HTTP status 200; the real outcome is the code field inside the JSON
    // body.
    auto body = [](const handler::Reply& r) {
        EXPECT_EQ(r.status, 200);
        return model::Json::parse(r.body);
    };

    handler::Request all;
    auto j = body(handler::ToReply(h.GetAllMetrics(all)));
    ASSERT_EQ(j["code"], 200) << j.dump();
    ASSERT_EQ(j["data"]["info"].size(), 2u);
    std::vector<std::string> keys;
    for (auto it = j["data"]["info"]["kvm101"].begin(); it != j["data"]["info"]["kvm101"].end(); ++it)
        keys.push_back(it.key());
    // The order of the keys is checked too. Alphabetical order would put disk_read_rate_mb ahead
    // of memory_max_gb.
    EXPECT_EQ(keys, (std::vector<std::string>{"cpu_usage_rate", "memory_max_gb", "memory_used_gb", "disk_read_rate_mb",
                                              "disk_write_rate_mb", "net_rx_rate_mb", "net_tx_rate_mb"}));

    handler::Request one;
    EXPECT_EQ(body(handler::ToReply(h.GetSingleMetric(one))),
              model::Json::parse(R"({"code":400,"msg":"error","data":"必须提供 kvm_name"})"));
    one.query.emplace("kvm_name", "");
    EXPECT_EQ(body(handler::ToReply(h.GetSingleMetric(one)))["data"], "必须提供 kvm_name");
    // Emplacing does not replace an entry that is already there, so the old kvm_name has to be
    // removed before a new one is set.
    one.query.clear();
    // The test above starts this guest, yet it is expected to be off here: each test builds its
    // own fixture, and the change must not carry over.
    one.query.emplace("kvm_name", "kvm102");
    EXPECT_EQ(body(handler::ToReply(h.GetSingleMetric(one))),
              model::Json::parse(R"({"code":400,"msg":"error","data":"虚拟机 [kvm102] 未运行或无实时指标"})"));
    one.query.clear();
    one.query.emplace("kvm_name", "kvm103");
    j = body(handler::ToReply(h.GetSingleMetric(one)));
    EXPECT_EQ(j["code"], 200);
    // A paused guest counts as active, so it gets a record with zero rates instead of the "not
    // running" error.
    EXPECT_EQ(j["data"]["info"]["cpu_usage_rate"], 0);

    test::LogCapture log;
    test::ServiceParts dead({.hypervisorUri = kDeadUri});
    service::VmService deadVm(dead.Deps(), {});
    handler::VmHandler deadH(deadVm);
    EXPECT_EQ(body(handler::ToReply(deadH.GetAllMetrics(all)))["data"], "获取 Libvirt 连接失败: 无法连接到底层虚拟化服务");
    // The request still names kvm103, so it passes the name check and the error can only come from
    // the connection.
    EXPECT_EQ(body(handler::ToReply(deadH.GetSingleMetric(one)))["data"], "获取 Libvirt 连接失败: 无法连接到底层虚拟化服务");
}

TEST_F(Hypervisor, CollectorsLogTheirCycles) {
    test::LogCapture log;
    {
        service::VmService vm(parts.Deps(), {.metricsPeriod = 1h});
        // The collectors are called directly, not through the daemons, so their log lines can be
        // checked as soon as the calls return.
        vm.executeMetricsCollectTask();
        vm.executeNetworkCollectTasks();
        // The 2 are kvm101 and kvm103. The network line says 0 because neither has interface
        // entries to record.
        EXPECT_TRUE(log.contains("[监控采集] 已完成本轮抓取，共获取并入库 2 台虚拟机数据")) << log.text();
        EXPECT_TRUE(log.contains("[网络采集] 已完成本轮抓取，共获取并入库 0 台开机虚拟机的流量数据")) << log.text();

        vm.StartMetricsDaemon();
        vm.StartNetworkTrafficDaemon();
        vm.Stop();
    }
    // Read after Stop and after the service has left its scope, so the stop messages of both
    // daemons are already in the log.
    const std::string text = log.text();
    for (const char* line :
         {"=> [系统服务] 虚拟机后台监控调度进程已启动...", "=> [系统服务] 虚拟机后台监控调度进程已停止",
          "=> [系统服务] 虚拟机网络流量后台监控调度进程已停止"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

    test::ServiceParts dead({.hypervisorUri = kDeadUri});
    service::VmService vm(dead.Deps(), {});
    // With no hypervisor to reach, the cycle has to end in a logged error instead of an exception,
    // which would fail the test here.
    vm.executeMetricsCollectTask();
    vm.executeNetworkCollectTasks();
    EXPECT_TRUE(log.contains("监控采集失败: 无法连接 Libvirt: 无法连接到底层虚拟化服务")) << log.text();
    EXPECT_TRUE(log.contains("网络监控采集失败: 无法连接 Libvirt: 无法连接到底层虚拟化服务")) << log.text();
}

}  // namespace
}  // namespace vantrel
