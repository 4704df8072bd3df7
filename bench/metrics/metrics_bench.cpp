// One cycle of each guest collector over the guests of a libvirt test-driver
// node, with the time-series writes going to a real server (the test bed's
// stand-in): CPU and wall time per cycle, bulk statistics calls and HTTP
// write requests per cycle; side by side, the same points sent one request
// per point. A third figure times reading and calculating full statistics
// records (as a real QEMU host returns them), which the test driver lacks.
//
//   metrics_bench <libvirt-uri> <influx-url> <token> [ROUNDS]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <libvirt/libvirt.h>

#include "core/log.h"
#include "service/general_service.h"
#include "service/influx_service.h"
#include "service/network_service.h"
#include "service/vm_service.h"
#include "utils/db/init.h"
#include "utils/influx/point.h"
#include "utils/libvirt/connection.h"
#include "utils/metrics/domain_stats.h"

using namespace vantrel;
using namespace std::chrono;

namespace {

double cpuMs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

struct Figures {
    double cpu = 0, wall = 0, sent = 0;
};

template <typename Fn>
Figures measure(int rounds, Fn fn) {
    const double c0 = cpuMs();
    const auto w0 = steady_clock::now();
    for (int i = 0; i < rounds; ++i) fn();
    Figures f;
    f.cpu = (cpuMs() - c0) / rounds;
    f.wall = duration<double, std::milli>(steady_clock::now() - w0).count() / rounds;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <libvirt-uri> <influx-url> <token> [ROUNDS]\n", argv[0]);
        return 2;
    }
    const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 10;
    log::SetMuted(true);
    libvirt::Hypervisor hypervisor({argv[1], ""});
    auto client = influx::Client::Create(argv[2], argv[3]);
    if (!client) return 1;
    service::InfluxStore store(*client, {});
    if (!store.InitBucket()) return 1;
    // The collectors use none of these; the service is built from them.
    const guest::GuestLayout layout;
    const disk::DiskTools disks;
    const seed::SeedBuilder seeds(layout);
    auto db = db::InitDB(":memory:");
    if (!db) return 1;
    service::NetworkService network(*db, std::make_shared<utils::RyuClient>("http://127.0.0.1:9", seconds(1)),
                                    hypervisor, seeds);
    service::GeneralService general(disks, service::GeneralService::Options{.startCleanupLoop = false});
    service::VmService vm({.general = general,
                           .hypervisor = hypervisor,
                           .layout = layout,
                           .disks = disks,
                           .seeds = seeds,
                           .network = network,
                           .influx = store},
                          {.metricsPeriod = hours(1)});

    auto conn = hypervisor.GetLibvirtConn();
    if (!conn) return 1;
    auto guests = service::FetchAndCalculateMetrics(*conn, general.Executor(), vm.Monitor());
    if (!guests) return 1;
    // Waits until the writer has sent `want` more requests (at most 10 s).
    auto waitSent = [&](uint64_t from, uint64_t want) {
        for (int i = 0; i < 10000 && (*client)->RequestCount() < from + want; ++i) std::this_thread::sleep_for(1ms);
    };
    uint64_t r = (*client)->RequestCount();
    vm.executeMetricsCollectTask();  // warm-up: connection, writer, server connection
    waitSent(r, 1);

    // Batched: one collector cycle, its points handed to the batching
    // writer; CPU includes the writer's sending, wall is the cycle itself.
    const uint64_t calls0 = metrics::BulkStatsCalls();
    const uint64_t req0 = (*client)->RequestCount();
    Figures perf;
    {
        const double c0 = cpuMs();
        double wall = 0, sent = 0;
        for (int i = 0; i < rounds; ++i) {
            const uint64_t before = (*client)->RequestCount();
            const auto w0 = steady_clock::now();
            vm.executeMetricsCollectTask();
            wall += duration<double, std::milli>(steady_clock::now() - w0).count();
            waitSent(before, 1);
            sent += duration<double, std::milli>(steady_clock::now() - w0).count();
        }
        std::this_thread::sleep_for(200ms);  // a second request of a cycle would show here
        perf.cpu = (cpuMs() - c0) / rounds;
        perf.wall = wall / rounds;
        perf.sent = sent / rounds;
    }
    const uint64_t perfCalls = metrics::BulkStatsCalls() - calls0;
    const uint64_t perfReqs = (*client)->RequestCount() - req0;

    // One request per point, the same points.
    const uint64_t req1 = (*client)->RequestCount();
    // Slow by nature: one or two rounds tell enough.
    const int singleRounds = std::min(rounds, 2);
    Figures single = measure(singleRounds, [&] {
        auto all = service::FetchAndCalculateMetrics(*conn, general.Executor(), vm.Monitor());
        const auto t = time_point_cast<nanoseconds>(system_clock::now());
        for (const auto& [name, m] : *all) {
            influx::Point p;
            p.measurement = "vm_performance";
            p.Tag("kvm_name", name)
                .Field("cpu_usage_rate", m.CpuUsageRate)
                .Field("memory_used_gb", m.MemoryUsedGB)
                .Field("disk_read_rate_mb", m.DiskReadRateMB);
            p.time = t;
            (void)(*client)->WriteLines("ZYN", "VmStatus", *influx::ToLineProtocol(p));
        }
    });
    const uint64_t singleReqs = (*client)->RequestCount() - req1;

    // Full records as QEMU fills them: 2 vCPUs, 2 NICs, 2 disks, balloon.
    std::vector<metrics::DomainCounters> parsed;
    virTypedParameterPtr params = nullptr;
    int n = 0, max = 0;
    virTypedParamsAddULLong(&params, &n, &max, "cpu.time", 123456789);
    virTypedParamsAddULLong(&params, &n, &max, "cpu.user", 1);
    virTypedParamsAddULLong(&params, &n, &max, "cpu.system", 1);
    for (const char* k : {"balloon.current", "balloon.maximum", "balloon.usable", "balloon.rss", "balloon.last-update"})
        virTypedParamsAddULLong(&params, &n, &max, k, 1048576);
    virTypedParamsAddUInt(&params, &n, &max, "vcpu.current", 2);
    virTypedParamsAddUInt(&params, &n, &max, "vcpu.maximum", 2);
    for (int i = 0; i < 2; ++i) {
        for (const char* f : {"state", "time", "wait", "delay"})
            virTypedParamsAddULLong(&params, &n, &max, fmt::format("vcpu.{}.{}", i, f).c_str(), 1000);
        virTypedParamsAddString(&params, &n, &max, fmt::format("net.{}.name", i).c_str(), "vnet0");
        for (const char* f : {"rx.bytes", "rx.pkts", "rx.errs", "rx.drop", "tx.bytes", "tx.pkts", "tx.errs", "tx.drop"})
            virTypedParamsAddULLong(&params, &n, &max, fmt::format("net.{}.{}", i, f).c_str(), 1000);
        virTypedParamsAddString(&params, &n, &max, fmt::format("block.{}.name", i).c_str(), "vda");
        for (const char* f : {"rd.reqs", "rd.bytes", "rd.times", "wr.reqs", "wr.bytes", "wr.times", "fl.reqs",
                              "fl.times", "allocation", "capacity", "physical"})
            virTypedParamsAddULLong(&params, &n, &max, fmt::format("block.{}.{}", i, f).c_str(), 1000);
    }
    const size_t count = guests->size();
    Figures calc = measure(rounds, [&] {
        parsed.clear();
        for (size_t i = 0; i < count; ++i) {
            parsed.push_back(metrics::ParseDomainStats(params, n));
            parsed.back().name = "bench-" + std::to_string(i);
        }
        (void)service::CalculateMetrics(parsed, steady_clock::now(), vm.Monitor());
    });
    virTypedParamsFree(params, n);

    std::printf("guests (running)                      %zu\n", count);
    std::printf("collector cycle, batched writer       cpu %7.2f ms  wall %7.2f ms (%.2f ms until sent)  ", perf.cpu,
                perf.wall, perf.sent);
    std::printf("bulk calls/cycle %.1f  HTTP writes/cycle %.1f\n", double(perfCalls) / rounds,
                double(perfReqs) / rounds);
    std::printf("same points, one request per point    cpu %7.2f ms  wall %7.2f ms  HTTP writes/cycle %.1f\n",
                single.cpu, single.wall, double(singleReqs) / singleRounds);
    std::printf("ratio one-per-point / batched         cpu %7.1fx     wall until sent %7.1fx     writes %.0fx\n",
                single.cpu / perf.cpu, single.wall / perf.sent,
                (double(singleReqs) / singleRounds) / std::max(1.0, double(perfReqs) / rounds));
    std::printf("read+calculate %zu full QEMU records  cpu %7.2f ms (%d params each)\n", count, calc.cpu, n);
    return 0;
}
