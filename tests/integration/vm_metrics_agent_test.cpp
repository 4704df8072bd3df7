// The guest collectors of the running agent: a real guest with two NICs on
// the shared libvirtd, the agent's first cycle at start-up, and its points
// read back from the time-series stand-in with a Flux query.

#include <gtest/gtest.h>

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "../support/agent_process.h"
#include "service/influx_service.h"
#include "utils/influx/client.h"

namespace vantrel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using test::AgentProcess;
using test::Http;
using test::Testbed;

// A transient guest without an OS: it runs (at "No bootable device") until
// destroyed, which also removes it.
class ProbeGuest {
public:
    ProbeGuest(const std::string& uri, const std::string& name, const std::string& tap) : name_(name) {
        conn_ = virConnectOpen(uri.c_str());
        if (!conn_) return;
        const std::string xml = "<domain type='qemu'><name>" + name +
                                "</name><memory unit='MiB'>64</memory><vcpu>1</vcpu>"
                                "<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>"
                                "<interface type='ethernet'><target dev='" +
                                tap +
                                "' managed='yes'/><model type='virtio'/></interface>"
                                "<interface type='ethernet'><model type='virtio'/></interface>"
                                "</devices></domain>";
        dom_ = virDomainCreateXML(conn_, xml.c_str(), 0);
    }
    ~ProbeGuest() {
        if (dom_) {
            virDomainDestroy(dom_);
            virDomainFree(dom_);
        }
        if (conn_) virConnectClose(conn_);
    }
    bool ok() const { return dom_ != nullptr; }

private:
    std::string name_;
    virConnectPtr conn_ = nullptr;
    virDomainPtr dom_ = nullptr;
};

struct Row {
    std::string measurement, field, interface;
    influx::FieldValue value;
};

TEST(VmMetricsAgent, FirstCycleWritesBothMeasurementsInOneRequestEach) {
    Testbed bed("libvirt");
    ASSERT_TRUE(bed.ok());
    const std::string guest = "vantrel-metrics-" + std::to_string(::getpid());
    const std::string tap = "vmm" + std::to_string(::getpid() % 100000);
    ProbeGuest probe(bed.env("LIBVIRT_URI"), guest, tap);
    ASSERT_TRUE(probe.ok()) << (virGetLastError() ? virGetLastError()->message : "");

    AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();

    auto client = influx::Client::Create(bed.env("INFLUX_URL"), bed.env("INFLUX_TOKEN"));
    ASSERT_TRUE(client);
    auto query = [&](const std::string& measurement) {
        std::vector<Row> rows;
        auto st = (*client)->Query("ZYN", service::GuestHistoryQuery("VmStatus", measurement, guest),
                                   [&](const influx::FluxRecord& r) {
                                       auto v = r.FieldValueOf();
                                       if (v) rows.push_back({r.Measurement(), r.Field(), r.Text("interface"), *v});
                                       return Status{};
                                   });
        EXPECT_TRUE(st) << st.error().text();
        return rows;
    };

    // The first cycle of each collector runs at start-up.
    std::vector<Row> perf, traffic;
    for (int i = 0; i < 300 && (perf.size() < 3 || traffic.size() < 2); ++i) {
        std::this_thread::sleep_for(100ms);
        perf = query("vm_performance");
        traffic = query("vm_network_traffic");
    }
    ASSERT_EQ(perf.size(), 3u) << agent.Log();
    std::map<std::string, influx::FieldValue> fields;
    for (const auto& r : perf) fields[r.field] = r.value;
    ASSERT_EQ(fields.size(), 3u);
    for (const char* f : {"cpu_usage_rate", "memory_used_gb", "disk_read_rate_mb"})
        EXPECT_TRUE(std::holds_alternative<double>(fields[f])) << f;
    EXPECT_EQ(std::get<double>(fields["cpu_usage_rate"]), 0) << "no previous sample in the first cycle";

    // Only the first NIC, under its name, with unsigned counters.
    ASSERT_EQ(traffic.size(), 2u) << agent.Log();
    for (const auto& r : traffic) {
        EXPECT_EQ(r.interface, tap);
        EXPECT_TRUE(std::holds_alternative<uint64_t>(r.value)) << r.field;
    }

    // At most one write request per collector cycle, whatever the number of
    // guests and points: the two collectors' batches may also leave in one
    // request when the writer's thread wakes after both were queued (a busy
    // machine).
    auto stats = Http("GET", std::atoi(bed.env("INFLUX_URL").substr(bed.env("INFLUX_URL").rfind(':') + 1).c_str()),
                      "/standin/stats", {{"Authorization", "Token " + bed.env("INFLUX_TOKEN")}});
    const int writes = Json::parse(stats.body)["write"].get<int>();
    EXPECT_GE(writes, 1) << stats.body;
    EXPECT_LE(writes, 2) << stats.body;

    // The live route measures from the collector's sample.
    auto r =
        Http("GET", bed.port(), "/api/v1/vm/GetSingelMetric?kvm_name=" + guest, {{"X-API-Key", bed.env("API_KEY")}});
    auto j = Json::parse(r.body, nullptr, false);
    ASSERT_EQ(j["code"], 200) << r.body;
    EXPECT_EQ(j["data"]["info"]["memory_max_gb"], 0.06);
    r = Http("GET", bed.port(), "/api/v1/vm/GetSingelMetric?kvm_name=" + guest + "-gone",
             {{"X-API-Key", bed.env("API_KEY")}});
    EXPECT_EQ(r.body, R"({"code":400,"msg":"error","data":"虚拟机 [)" + guest + R"(-gone] 未运行或无实时指标"})");

    agent.Signal(SIGTERM);
    ASSERT_TRUE(agent.Exited(15s));
    const std::string log = agent.Log();
    for (const char* line : {"=> [系统服务] 虚拟机后台监控调度进程已启动...", "[监控采集] 已完成本轮抓取，共获取并入库",
                             "[网络采集] 已完成本轮抓取，共获取并入库", "=> [系统服务] 虚拟机后台监控调度进程已停止",
                             "=> [系统服务] 虚拟机网络流量后台监控调度进程已停止"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_LT(log.find("虚拟机网络流量后台监控调度进程已停止"), log.find("服务已完美退出。"));
}

}  // namespace
}  // namespace vantrel
