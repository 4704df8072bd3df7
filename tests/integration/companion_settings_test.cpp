// The agent started with nothing but its settings file (an environment of
// PATH and VANTREL_CONFIG only) against a test bed with every companion:
// it reaches the time-series server, the controller, the hypervisor and the
// Ceph cluster from its settings alone; Ceph images in use (watched or
// locked) and images outside the allowed pools are refused and stay; the
// Ceph and OVS clients are told their cluster and run directory, which the
// test process itself does not have in its environment.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/agent_process.h"
#include "core/process.h"
#include "utils/disk/disk_tools.h"
#include "utils/disk/rbd_tool.h"
#include "utils/network/ovs_tools.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::Http;
using test::Testbed;

constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

class FullBed : public ::testing::Environment {
public:
    void SetUp() override {
        // Nothing below may find a companion through this process's
        // environment.
        for (const char* k : {"CEPH_CONF", "CEPH_ARGS", "OVS_RUNDIR", "OVS_DBDIR"}) ::unsetenv(k);
        bed = std::make_unique<Testbed>("libvirt,ovs,ceph");
        if (!bed->ok()) return;
        agent = std::make_unique<AgentProcess>(bed->env("VANTREL_CONFIG"), bed->dir() + "/agent.log",
                                               test::AgentEnv::ConfigOnly);
        ready = agent->WaitServing(bed->port(), 60s);
    }
    void TearDown() override {
        agent.reset();
        bed.reset();
    }

    std::unique_ptr<Testbed> bed;
    std::unique_ptr<AgentProcess> agent;
    bool ready = false;
};

FullBed* const gBed = static_cast<FullBed*>(::testing::AddGlobalTestEnvironment(new FullBed));

std::string conf() { return gBed->bed->env("CEPH_CONF"); }

// The test's own rbd, told the cluster explicitly.
Result<ProcessResult> rbd(std::vector<std::string> args) {
    args.insert(args.begin(), {"rbd", "--conf", conf()});
    return RunProcess(args, 60s);
}

bool succeeded(const Result<ProcessResult>& r) { return r && r->ok(); }

bool rbdOk(const std::vector<std::string>& args) { return succeeded(rbd(args)); }

nlohmann::json rbdJson(const std::vector<std::string>& args) {
    auto r = rbd(args);
    if (!r || !r->ok()) return nullptr;
    return nlohmann::json::parse(r->out(), nullptr, false);
}

bool waitWatchers(const std::string& image, bool present) {
    for (int i = 0; i < 300; ++i) {
        auto s = rbdJson({"status", "--format", "json", image});
        if (s.is_object() && s["watchers"].empty() != present) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// `rbd watch` holds an image open (a watcher, as a running guest's QEMU
// does) until a line arrives on its standard input.
class RbdWatcher {
public:
    explicit RbdWatcher(const std::string& image) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[0], STDIN_FILENO);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            const std::string c = conf();
            ::execlp("rbd", "rbd", "--conf", c.c_str(), "watch", image.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(fds[0]);
        in_ = fds[1];
    }
    ~RbdWatcher() { Stop(); }

    void Stop() {
        if (pid_ <= 0) return;
        [[maybe_unused]] auto n = ::write(in_, "\n", 1);
        ::close(in_);
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
};

class AgentFromSettings : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gBed->bed->ok()) << "test bed did not start";
        ASSERT_TRUE(gBed->ready) << (gBed->agent ? gBed->agent->Log() : "no agent");
    }

    test::HttpResult call(const std::string& method, const std::string& path, const std::string& body = "") {
        return Http(method, gBed->bed->port(), "/api/v1" + path, {{"X-API-Key", gBed->bed->env("API_KEY")}}, body);
    }

    // Starts a disk task and returns its final record.
    nlohmann::json diskTask(const std::string& method, const std::string& path, const std::string& image,
                            int sizeGb = 1) {
        nlohmann::json body = {{"DataDisks", {{{"StorageKind", "Ceph"}, {"Path", image}, {"SizeGB", sizeGb}}}}};
        auto reply = nlohmann::json::parse(call(method, path, body.dump()).body, nullptr, false);
        if (!reply.is_object() || reply["code"] != 200) return reply;
        const std::string id = reply["data"]["taskid"];
        for (int i = 0; i < 1200; ++i) {
            auto t = nlohmann::json::parse(call("GET", "/TaskStatus/" + id).body, nullptr, false);
            const std::string status = t["data"]["task"]["status"];
            if (status == "SUCCESS" || status == "FAILED") return t["data"]["task"];
            std::this_thread::sleep_for(100ms);
        }
        return nullptr;
    }
    nlohmann::json create(const std::string& image, int sizeGb = 1) {
        return diskTask("POST", "/CreateCephDataDisk", image, sizeGb);
    }
    nlohmann::json remove(const std::string& image) { return diskTask("DELETE", "/DelCephDataDisk", image); }
};

TEST_F(AgentFromSettings, ReachesEveryCompanion) {
    // Its environment really is PATH and the settings file only.
    const std::string environ = test::TempDir::read("/proc/" + std::to_string(gBed->agent->Pid()) + "/environ");
    EXPECT_EQ(environ, "PATH=" + std::string(std::getenv("PATH")) + '\0' +
                           "VANTREL_CONFIG=" + gBed->bed->env("VANTREL_CONFIG") + '\0');

    // The hypervisor.
    auto vms = nlohmann::json::parse(call("GET", "/vm/VmInfo").body, nullptr, false);
    EXPECT_EQ(vms["code"], 200) << vms.dump();
    // The controller: both base pipelines reached the switches.
    const std::string url = gBed->bed->env("SDN_CONTROLLER_URL");
    const int sdnPort = std::atoi(url.substr(url.rfind(':') + 1).c_str());
    for (const char* dpid : {"1", "2"}) {
        auto flows =
            nlohmann::json::parse(Http("GET", sdnPort, std::string("/stats/flow/") + dpid).body, nullptr, false);
        EXPECT_FALSE(flows[dpid].empty()) << dpid << ": " << flows.dump();
    }

    // Ceph: a data disk made and removed through the routes.
    auto t = create("rbd/bare-env", 2);
    EXPECT_EQ(t["status"], "SUCCESS") << t.dump() << gBed->agent->Log();
    EXPECT_EQ(rbdJson({"info", "--format", "json", "rbd/bare-env"})["size"], 2 * kGiB);
    t = remove("rbd/bare-env");
    EXPECT_EQ(t["status"], "SUCCESS") << t.dump();
    EXPECT_FALSE(rbdOk({"info", "rbd/bare-env"}));
}

TEST_F(AgentFromSettings, TaskErrorsCarryTheProgramsMessage) {
    ASSERT_EQ(create("rbd/snapped")["status"], "SUCCESS");
    ASSERT_TRUE(rbdOk({"snap", "create", "rbd/snapped@keep"}));
    auto t = remove("rbd/snapped");
    EXPECT_EQ(t["status"], "FAILED");
    const std::string msg = t.value("error_msg", "");
    EXPECT_TRUE(msg.starts_with("exit status ")) << msg;
    EXPECT_NE(msg.find("rbd: image has snapshots"), std::string::npos) << "rbd's own reason: " << msg;
    EXPECT_EQ(msg.find("% complete"), std::string::npos) << "no progress lines: " << msg;
    EXPECT_TRUE(rbdOk({"info", "rbd/snapped"}));
    ASSERT_TRUE(rbdOk({"snap", "purge", "rbd/snapped"}));
    EXPECT_EQ(remove("rbd/snapped")["status"], "SUCCESS");
}

TEST_F(AgentFromSettings, OtherPoolsAreRefused) {
    ASSERT_TRUE(succeeded(RunProcess({"ceph", "--conf", conf(), "osd", "pool", "create", "other", "8"}, 60s)));
    ASSERT_TRUE(rbdOk({"pool", "init", "other"}));
    ASSERT_TRUE(rbdOk({"create", "--size", "64", "other/img"}));

    const std::string refused = "拒绝操作 Ceph 镜像 other/img: 存储池 other 不在允许的存储池 [rbd] 之内";
    auto t = remove("other/img");
    EXPECT_EQ(t["status"], "FAILED");
    EXPECT_EQ(t["error_msg"], refused);
    t = create("other/img");
    EXPECT_EQ(t["error_msg"], refused);
    EXPECT_EQ(rbdJson({"info", "--format", "json", "other/img"})["size"], 64u << 20) << "untouched";
    EXPECT_TRUE(rbdOk({"rm", "other/img"}));
    RunProcess({"ceph", "--conf", conf(), "osd", "pool", "rm", "other", "other", "--yes-i-really-really-mean-it"}, 60s);
}

TEST_F(AgentFromSettings, ImagesInUseSurvive) {
    ASSERT_EQ(create("rbd/held", 1)["status"], "SUCCESS");
    ASSERT_TRUE(rbdOk({"image-meta", "set", "rbd/held", "mark", "original"}));
    {
        RbdWatcher watcher("rbd/held");
        ASSERT_TRUE(waitWatchers("rbd/held", true)) << "rbd watch did not register";
        auto t = remove("rbd/held");
        EXPECT_EQ(t["status"], "FAILED");
        EXPECT_TRUE(t.value("error_msg", "").starts_with("拒绝删除 Ceph 镜像 rbd/held: 它正被使用 (watchers: client."))
            << t.dump();
        // Creation replaces no existing image, in use or idle.
        t = create("rbd/held", 3);
        EXPECT_EQ(t["status"], "FAILED");
        EXPECT_EQ(t.value("error_msg", ""), "Ceph 磁盘 rbd/held 已存在，拒绝覆盖") << t.dump();
        watcher.Stop();
    }
    ASSERT_TRUE(waitWatchers("rbd/held", false));

    // A lock alone (its holder may be a guest on a host that has gone quiet).
    ASSERT_TRUE(rbdOk({"lock", "add", "rbd/held", "elsewhere"}));
    auto t = remove("rbd/held");
    EXPECT_EQ(t["status"], "FAILED");
    EXPECT_TRUE(t.value("error_msg", "").starts_with("拒绝删除 Ceph 镜像 rbd/held: 它持有锁 (locks: client."))
        << t.dump();
    EXPECT_EQ(rbdJson({"info", "--format", "json", "rbd/held"})["size"], 1 * kGiB);
    auto meta = rbd({"image-meta", "get", "rbd/held", "mark"});
    ASSERT_TRUE(succeeded(meta));
    EXPECT_EQ(meta->out(), "original\n") << "the same image, not a new one";

    auto locks = rbdJson({"lock", "ls", "--format", "json", "rbd/held"});
    ASSERT_TRUE(locks.is_array() && locks.size() == 1) << locks.dump();
    ASSERT_TRUE(rbdOk({"lock", "rm", "rbd/held", "elsewhere", locks[0]["locker"]}));
    EXPECT_EQ(remove("rbd/held")["status"], "SUCCESS");
    EXPECT_FALSE(rbdOk({"info", "rbd/held"}));
}

// QEMU's rbd: name carries the cluster: qemu-img reads an image with no
// Ceph configuration in its environment.
TEST_F(AgentFromSettings, QemuImgReachesTheClusterThroughTheName) {
    const disk::CephClient ceph{conf(), "", "", {"rbd"}};
    ASSERT_EQ(create("rbd/for-qemu", 2)["status"], "SUCCESS");
    auto name = disk::QemuRbdName(ceph, "rbd/for-qemu");
    ASSERT_TRUE(name) << name.error().text();
    auto r = RunProcess({"qemu-img", "info", "--output=json", *name}, 60s);
    ASSERT_TRUE(succeeded(r)) << (r ? r->combined() : r.error().text());
    auto info = nlohmann::json::parse(r->out(), nullptr, false);
    EXPECT_EQ(info["virtual-size"], 2 * kGiB) << r->out();
    EXPECT_EQ(remove("rbd/for-qemu")["status"], "SUCCESS");
}

// The OVS tools find the bed's switch through the configured run
// directory alone, and a wrong one fails with the tool's own message.
TEST_F(AgentFromSettings, OvsToolsUseTheConfiguredRunDirectory) {
    const utils::OvsTools ovs({"ovs-vsctl", "ovs-ofctl", gBed->bed->env("OVS_RUNDIR"), 30s});
    auto bridges = ovs.RunOvsVsctl({"list-br"});
    ASSERT_TRUE(bridges) << bridges.error().text();
    EXPECT_EQ(*bridges, "Flow-Out\nOvs-Br\n");
    auto flows = ovs.RunOvsOfctl({"-O", "OpenFlow13", "dump-flows", "Ovs-Br"});
    ASSERT_TRUE(flows) << flows.error().text();
    EXPECT_NE(flows->find("cookie="), std::string::npos) << *flows;

    test::TempDir empty;
    const utils::OvsTools elsewhere({"ovs-vsctl", "ovs-ofctl", empty.path().string(), 30s});
    auto err = elsewhere.RunOvsVsctl({"list-br"});
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().text().starts_with("exit status 1: ovs-vsctl: unix:" + empty.path().string() + "/db.sock"))
        << err.error().text();
}

}  // namespace
}  // namespace vantrel
