// Guest creation through the real agent on the test bed: libvirtd (TCG),
// Open vSwitch under the test bed's controller, and the bootable template of
// the guest-image companion.
//
// One guest is created for real and checked from the outside (hypervisor,
// files, document, switch, database, guest agent). Then the agent is
// restarted with a qemu-img stand-in that blocks until the test releases it
// and then fails, to show the ten work slots and a failing system disk.
// Guests are named kvm9xxxxx and are destroyed, undefined and their flows
// deleted at the end; their files live in the test bed's guest root.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/agent_process.h"
#include "core/process.h"
#include "model/flow.h"
#include "utils/db/database.h"
#include "utils/network/flow_records.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

std::string out(const std::vector<std::string>& argv) {
    auto r = RunProcess(argv, 60s);
    return r ? r->combined() : r.error().text();
}

int guestNumber() {
    static std::mt19937 g(std::random_device{}());
    return std::uniform_int_distribution<int>(900000, 999999)(g);
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class VmCreate : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bed_ = new test::Testbed("libvirt,ovs,guest-image"); }
    static void TearDownTestSuite() {
        delete bed_;
        bed_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(bed_->ok()) << "test bed did not start";
        for (const char* k : {"OVS_RUNDIR", "OVS_DBDIR", "OVS_LOGDIR", "OVS_SYSCONFDIR"})
            ::setenv(k, bed_->env(k).c_str(), 1);
        root_ = bed_->env("GUEST_ROOT");
        ASSERT_FALSE(root_.empty());
    }

    void TearDown() override {
        for (const auto& [name, kvmId] : guests_) {
            out({"virsh", "-c", "qemu:///system", "destroy", name});
            out({"virsh", "-c", "qemu:///system", "undefine", name});
            if (agent_) post("/network/flow/del", json{{"dpid", 2}, {"kvmid", kvmId}}.dump());
            std::error_code ec;
            fs::remove_all(root_ + "/" + name, ec);
        }
        agent_.reset();
    }

    void startAgent(const std::string& config) {
        agent_ = std::make_unique<test::AgentProcess>(config, bed_->dir() + "/agent.log");
        ASSERT_TRUE(agent_->WaitServing(bed_->port())) << agent_->Log();
    }

    test::HttpResult post(const std::string& path, const std::string& body) {
        return test::Http("POST", bed_->port(), "/api/v1" + path, {{"X-API-Key", bed_->env("API_KEY")}}, body);
    }
    json task(const std::string& id) {
        auto r = test::Http("GET", bed_->port(), "/api/v1/TaskStatus/" + id, {{"X-API-Key", bed_->env("API_KEY")}});
        auto j = json::parse(r.body, nullptr, false);
        if (!j.is_object() || !j.contains("data") || !j["data"].is_object() || !j["data"].contains("task"))
            return json::object();
        return j["data"]["task"];
    }
    json waitFinal(const std::string& id, std::chrono::seconds limit = 180s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        json t;
        while (std::chrono::steady_clock::now() < end) {
            t = task(id);
            if (t.value("status", "") == "SUCCESS" || t.value("status", "") == "FAILED") return t;
            std::this_thread::sleep_for(200ms);
        }
        return t;
    }

    // A creation request for guest kvm<n>: a linked clone of the template,
    // one data disk, NICs eth1 (no subnet) and eth0 on Ovs-Br.
    json request(int n) {
        const std::string name = "kvm" + std::to_string(n);
        guests_.emplace_back(name, n);
        const std::string dir = root_ + "/" + name;
        return json{
            {"BaseInfo", {{"Name", name}, {"Cpu", 1}, {"Memory_mb", 256}}},
            {"DiskInfo",
             {{"SystemDisk",
               {{"StorageKind", "Local"},
                {"Path", dir + "/system.qcow2"},
                {"SizeGB", 1},
                {"BackingFile", bed_->env("BASE_IMAGE")},
                {"IsLinkedClone", true}}},
              {"DataDisks", json::array({{{"StorageKind", "Local"}, {"Path", dir + "/data1.qcow2"}, {"SizeGB", 1}}})}}},
            {"NetworkConfig",
             {{"DefGw", "10.233.0.1"},
              {"Interfaces",
               {{"eth1", {{"Mac", "52:54:00:aa:00:02"}, {"Bridge", "Ovs-Br"}, {"Dpid", 2}, {"IpList", json::array()}}},
                {"eth0",
                 {{"Mac", "52:54:00:aa:00:01"},
                  {"Bridge", "Ovs-Br"},
                  {"Dpid", 2},
                  {"IpList",
                   json::array({{{"IPs", json::array({"10.233.0.20-21/24"})}, {"Gateway", "10.233.0.1"}}})}}}}}}},
            {"HostName", "web-" + std::to_string(n)},
            {"NetworkKind", "ovs"},
            {"VncConfig", {{"vncport", 5900 + n % 1000}, {"vncpasswd", "pw12"}}},
            {"Password", "Secr3t!"},
            {"SshPort", 2222}};
    }

    std::string create(const json& req, json* reply = nullptr) {
        auto r = post("/vm/CreateVm", req.dump());
        auto j = json::parse(r.body, nullptr, false);
        if (reply) *reply = j;
        if (!j.is_object() || j["code"] != 200) return "";
        return j["data"]["taskid"];
    }

    static test::Testbed* bed_;
    std::string root_;
    std::vector<std::pair<std::string, int>> guests_;
    std::unique_ptr<test::AgentProcess> agent_;
};

test::Testbed* VmCreate::bed_ = nullptr;

TEST_F(VmCreate, GuestRunsWithItsFilesDocumentFlowsAndRecords) {
    // The guests' VNC servers listen where the settings say (here not the
    // default, to show the setting is the one used).
    const std::string settings = bed_->dir() + "/vnc.toml";
    std::ofstream(settings) << test::TempDir::read(bed_->env("VANTREL_CONFIG"))
                            << "\n[console]\nvnc_listen = \"127.0.0.3\"\n";
    startAgent(settings);
    const int n = guestNumber();
    const std::string name = "kvm" + std::to_string(n);
    const json req = request(n);
    const std::string id = create(req);
    ASSERT_FALSE(id.empty()) << agent_->Log();

    const json t = waitFinal(id);
    ASSERT_EQ(t.value("status", ""), "SUCCESS") << t.dump() << agent_->Log();
    EXPECT_EQ(t["Status"], "running");
    EXPECT_EQ(t["Name"], name);
    EXPECT_EQ(t["Cpu"], 1);
    EXPECT_EQ(t["Memory_mb"], 256);
    EXPECT_TRUE(t["Disk_gb"].is_null());
    EXPECT_EQ(t["Uuid"], "");

    EXPECT_EQ(out({"virsh", "-c", "qemu:///system", "domstate", name}), "running\n\n");

    // Files and their modes.
    const std::string dir = root_ + "/" + name;
    const std::string config = dir + "/config";
    EXPECT_EQ(modeOf(config + "/" + name + ".xml"), 0600u);
    EXPECT_EQ(modeOf(config + "/user-data"), 0600u);
    EXPECT_EQ(modeOf(config + "/meta-data"), 0644u);
    EXPECT_EQ(fs::file_size(config + "/network-config"), 28u);
    EXPECT_TRUE(fs::exists(config + "/Cloud-Init.iso"));
    auto info = json::parse(out({"qemu-img", "info", "-U", "--output=json", dir + "/system.qcow2"}), nullptr, false);
    ASSERT_TRUE(info.is_object());
    EXPECT_EQ(info["backing-filename"], bed_->env("BASE_IMAGE"));
    EXPECT_EQ(info["virtual-size"], 1024LL * 1024 * 1024);
    info = json::parse(out({"qemu-img", "info", "-U", "--output=json", dir + "/data1.qcow2"}), nullptr, false);
    ASSERT_TRUE(info.is_object());
    EXPECT_EQ(info["virtual-size"], 1024LL * 1024 * 1024);

    // The written document: seed CD-ROM, vda, vdb, then eth0's NIC and
    // eth1's, in that order.
    const std::string doc = test::TempDir::read(config + "/" + name + ".xml");
    std::vector<std::string> inOrder = {config + "/Cloud-Init.iso", "dev=\"hdd\"", dir + "/system.qcow2", "dev=\"vda\"",
                                        dir + "/data1.qcow2",       "dev=\"vdb\"", "52:54:00:aa:00:01",   name + "-2.0",
                                        "52:54:00:aa:00:02",        name + "-2.1"};
    size_t pos = 0;
    for (const auto& s : inOrder) {
        const size_t at = doc.find(s, pos);
        ASSERT_NE(at, std::string::npos) << s << " missing or out of order in\n" << doc;
        pos = at;
    }

    // Its VNC server listens on the configured address and nowhere else.
    const std::string vncPort = std::to_string(req["VncConfig"]["vncport"].get<int>());
    const std::string sockets = out({"ss", "-Htln", "sport = :" + vncPort});
    EXPECT_NE(sockets.find(" 127.0.0.3:" + vncPort + " "), std::string::npos) << sockets;
    int listening = 0;
    for (size_t at = 0; (at = sockets.find("LISTEN", at)) != std::string::npos; ++at) ++listening;
    EXPECT_EQ(listening, 1) << sockets;

    // Flows on the switch (the guest's cookie) and their records: two
    // addresses of eth0 give 7 + 7 entries, 10 distinct records; eth1 has
    // no address and no entry.
    auto guestCookie = model::CookieForKvmId(n);
    ASSERT_TRUE(guestCookie);
    const std::string cookie = fmt::format("cookie={:#x},", *guestCookie);
    const std::string flows = out({"ovs-ofctl", "-O", "OpenFlow13", "dump-flows", "Ovs-Br"});
    EXPECT_NE(flows.find(cookie), std::string::npos) << flows;
    EXPECT_NE(flows.find("10.233.0.21"), std::string::npos) << flows;
    {
        auto db = db::Database::Open(bed_->env("DATABASE_FILE"));
        ASSERT_TRUE(db);
        auto records = utils::GetFlowRecordsByVmName(*db, static_cast<uint64_t>(n));
        ASSERT_TRUE(records);
        EXPECT_EQ(records->size(), 10u);
    }

    // The same name again is refused at once, and so is another guest whose
    // disk path already exists; neither gets a task.
    json reply;
    EXPECT_EQ(create(req, &reply), "");
    EXPECT_EQ(reply["code"], 400);
    EXPECT_EQ(reply["data"], "虚拟机 " + name + " 已存在，拒绝创建");
    const int other = guestNumber();
    json clash = request(other);
    clash["DiskInfo"]["DataDisks"][0]["Path"] = dir + "/data1.qcow2";
    EXPECT_EQ(create(clash, &reply), "");
    EXPECT_EQ(reply["data"], "磁盘文件 " + dir + "/data1.qcow2 已存在，拒绝覆盖");
    EXPECT_FALSE(fs::exists(root_ + "/kvm" + std::to_string(other)));

    // The guest's own agent answers (booted from the template's disk).
    bool answered = false;
    for (int i = 0; i < 90 && !answered; ++i) {
        auto r = RunProcess(
            {"virsh", "-c", "qemu:///system", "qemu-agent-command", name, R"({"execute":"guest-ping"})"}, 10s);
        answered = r && r->ok();
        if (!answered) std::this_thread::sleep_for(1s);
    }
    EXPECT_TRUE(answered) << "the guest agent never answered";

    // Deleted through the API: no file, entry, record or domain of the
    // guest is left, and the guest root stays.
    auto del = test::Http("DELETE", bed_->port(), "/api/v1/vm/BatchDelVm", {{"X-API-Key", bed_->env("API_KEY")}},
                          json{{"dpid", {1, 2}}, {"vm_name", name}}.dump());
    auto delReply = json::parse(del.body, nullptr, false);
    ASSERT_TRUE(delReply.is_object() && delReply["code"] == 200) << del.body;
    const json d = waitFinal(delReply["data"]["taskid"]);
    ASSERT_EQ(d.value("status", ""), "SUCCESS") << d.dump() << agent_->Log();
    EXPECT_FALSE(fs::exists(dir)) << agent_->Log();
    EXPECT_TRUE(fs::exists(root_));
    EXPECT_TRUE(fs::exists(bed_->env("BASE_IMAGE"))) << "the template must stay";
    EXPECT_EQ(out({"ovs-ofctl", "-O", "OpenFlow13", "dump-flows", "Ovs-Br"}).find(cookie), std::string::npos);
    EXPECT_NE(out({"virsh", "-c", "qemu:///system", "domstate", name}).find("failed to get domain"), std::string::npos);
    {
        auto db = db::Database::Open(bed_->env("DATABASE_FILE"));
        ASSERT_TRUE(db);
        auto records = utils::GetFlowRecordsByVmName(*db, static_cast<uint64_t>(n));
        ASSERT_TRUE(records);
        EXPECT_TRUE(records->empty());
    }
}

TEST_F(VmCreate, TenSlotsAndAFailingSystemDisk) {
    // The stand-in reads images with the real qemu-img (the template's
    // check); anything else announces itself, waits for its release file,
    // then fails the way a broken qemu-img would.
    const std::string gate = bed_->dir() + "/gate";
    fs::create_directories(gate);
    const std::string standIn = bed_->dir() + "/qemu-img-stand-in";
    {
        std::ofstream s(standIn);
        s << "#!/bin/sh\n"
             "[ \"$1\" = info ] && exec qemu-img \"$@\"\n"
             "touch '"
          << gate
          << "/started.'$$\n"
             "while [ ! -e '"
          << gate << "/release.'$$ ] && [ ! -e '" << gate
          << "/release.all' ]; do sleep 0.05; done\n"
             "echo 'stand-in: no space left on device' >&2\n"
             "exit 1\n";
    }
    fs::permissions(standIn, fs::perms::owner_all);
    const std::string config = bed_->dir() + "/stalled.toml";
    {
        std::ofstream c(config);
        c << test::TempDir::read(bed_->env("VANTREL_CONFIG")) << "\n[disk]\nqemu_img = \"" << standIn << "\"\n";
    }
    startAgent(config);
    struct ReleaseAll {
        std::string gate;
        ~ReleaseAll() { std::ofstream(gate + "/release.all"); }
    } releaseAll{gate};

    auto started = [&] {
        std::vector<std::string> pids;
        for (const auto& e : fs::directory_iterator(gate)) {
            const std::string f = e.path().filename();
            if (f.starts_with("started.")) pids.push_back(f.substr(8));
        }
        return pids;
    };
    auto waitStarted = [&](size_t count) {
        for (int i = 0; i < 600 && started().size() < count; ++i) std::this_thread::sleep_for(50ms);
        return started().size();
    };

    std::vector<std::string> ids;
    std::vector<std::string> names;
    for (int i = 0; i < 11; ++i) {
        const int n = guestNumber();
        names.push_back("kvm" + std::to_string(n));
        ids.push_back(create(request(n)));
        ASSERT_FALSE(ids.back().empty()) << agent_->Log();
    }
    ASSERT_EQ(waitStarted(10), 10u) << agent_->Log();
    // Ten are at work (in the disk step); the eleventh waits for a slot.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(started().size(), 10u);
    std::vector<std::string> pending;
    int running = 0;
    for (const auto& id : ids) {
        const json t = task(id);
        if (t.value("status", "") == "PENDING") pending.push_back(id);
        if (t.value("status", "") == "RUNNING") ++running;
    }
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(running, 10);

    // One creation ends: the waiting one takes its slot.
    std::ofstream(gate + "/release." + started().front());
    ASSERT_EQ(waitStarted(11), 11u) << agent_->Log();
    for (int i = 0; i < 100 && task(pending[0]).value("status", "") == "PENDING"; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(task(pending[0]).value("status", ""), "RUNNING");

    // Every system disk fails: FAILED with the creator's text and output,
    // and no seed directory was made.
    std::ofstream(gate + "/release.all");
    for (size_t i = 0; i < ids.size(); ++i) {
        const json t = waitFinal(ids[i], 60s);
        EXPECT_EQ(t.value("status", ""), "FAILED") << t.dump();
        const std::string msg = t.value("error_msg", "");
        EXPECT_TRUE(msg.starts_with("创建系统盘失败: exit status 1, 输出: ")) << msg;
        EXPECT_NE(msg.find("stand-in: no space left on device"), std::string::npos) << msg;
        EXPECT_FALSE(fs::exists(root_ + "/" + names[i] + "/config")) << names[i];
    }
}

}  // namespace
}  // namespace vantrel
