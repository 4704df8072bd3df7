// The image store of the running agent against the test bed's aria2
// daemon and a loopback image server this test runs (throttled bodies, a
// 404, a body cut short, an image naming a host file as its backing file):
// what the download routes leave on disk and say in the task record.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/agent_process.h"
#include "../support/loopback_server.h"
#include "core/process.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::AgentProcess;
using test::LoopbackServer;
using test::Testbed;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class ImageBed : public ::testing::Environment {
public:
    void SetUp() override {
        bed = std::make_unique<Testbed>("aria2");
        if (!bed->ok() || bed->env("ARIA2_URL").empty()) return;
        agent = std::make_unique<AgentProcess>(bed->env("VANTREL_CONFIG"), bed->dir() + "/agent.log");
        ready = agent->WaitServing(bed->port());
    }
    void TearDown() override {
        agent.reset();
        bed.reset();
    }

    std::unique_ptr<Testbed> bed;
    std::unique_ptr<AgentProcess> agent;
    bool ready = false;
};

ImageBed* const gBed = static_cast<ImageBed*>(::testing::AddGlobalTestEnvironment(new ImageBed));

class ImageStore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gBed->bed->ok()) << "test bed did not start";
        ASSERT_TRUE(gBed->ready) << readFile(gBed->bed->dir() + "/agent.log");
        root = gBed->bed->env("STORAGE_ROOT");
        dir = root + "/images-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir);

        // 3 MiB of random bytes: a raw image (it passes locally as it is).
        std::mt19937_64 rng(7);
        payload.resize(3 << 20);
        for (auto& c : payload) c = static_cast<char>(rng());
        // A qcow2 image that names a host file as its backing file.
        backed = files.file("backed.qcow2");
        auto r = RunProcess({"qemu-img", "create", "-q", "-f", "qcow2", "-u", "-F", "raw", "-b", "/etc/passwd", backed,
                             "16M"});
        ASSERT_TRUE(r && r->ok());
        backedBytes = readFile(backed);

        server = std::make_unique<LoopbackServer>([this](const LoopbackServer::Request& req) {
            LoopbackServer::Response res;
            res.contentType = "application/octet-stream";
            if (req.path == "/img.raw" || req.path == "/slow.raw") {
                res.body = payload;
                if (req.path == "/slow.raw") {
                    // About 3 s in all: several status polls see it.
                    res.piece = 64 << 10;
                    res.pause = 60ms;
                }
            } else if (req.path == "/cut.raw") {
                res.body = payload;
                res.cutAfter = payload.size() / 3;
            } else if (req.path == "/backed.qcow2") {
                res.body = backedBytes;
            } else {
                res.status = 404;
                res.body = "404 page not found";
            }
            return res;
        });
    }
    void TearDown() override {
        server.reset();
        fs::remove_all(dir);
    }

    json call(const std::string& method, const std::string& path, const std::string& body = "") {
        auto r = test::Http(method, gBed->bed->port(), "/api/v1" + path, {{"X-API-Key", gBed->bed->env("API_KEY")}},
                            body);
        return json::parse(r.body, nullptr, false);
    }
    json download(const std::string& name) {
        return call("POST", "/node/ImageDownload",
                    json{{"image_name", name}, {"save_dir", dir}, {"target", server->url()}, {"type", "Local"}}.dump());
    }
    json status(const std::string& name) {
        return call("GET", "/node/ImageStatus?image_name=" + name + "&save_dir=" + dir + "&type=Local");
    }
    json task(const std::string& id) { return call("GET", "/TaskStatus/" + id)["data"]; }
    // Polls the task until it is final; `each` sees every record on the way.
    json finished(const std::string& id, const std::function<void(const json&)>& each = {}) {
        for (int i = 0; i < 6000; ++i) {
            json t = task(id);
            if (each) each(t);
            if (t.value("status", "") == "SUCCESS" || t.value("status", "") == "FAILED") return t;
            std::this_thread::sleep_for(20ms);
        }
        return json();
    }
    std::vector<std::string> left() {
        std::vector<std::string> names;
        if (fs::exists(dir))
            for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        return names;
    }

    test::TempDir files;
    std::string root, dir, payload, backed, backedBytes;
    std::unique_ptr<LoopbackServer> server;
};

TEST_F(ImageStore, DownloadRisesToSuccessAndIsAbsentUntilDone) {
    json r = download("slow.raw");
    ASSERT_EQ(r["code"], 200) << r.dump();
    const std::string id = r["data"]["taskid"];

    std::vector<double> percentages;
    bool sawSpeed = false, absentWhileRunning = true;
    json t = finished(id, [&](const json& rec) {
        if (rec.value("status", "") != "RUNNING") return;
        percentages.push_back(rec.value("percentage", 0.0));
        if (rec.value("download_speed", "") != "0 B/s" && rec.value("download_speed", "").ends_with("/s"))
            sawSpeed = true;
        if (status("slow.raw")["code"] != 400) absentWhileRunning = false;
    });
    ASSERT_EQ(t["status"], "SUCCESS") << t.dump() << readFile(gBed->bed->dir() + "/agent.log");
    EXPECT_EQ(t["percentage"], 100);
    EXPECT_EQ(t["phase"], "downloading");
    EXPECT_TRUE(absentWhileRunning);
    EXPECT_TRUE(sawSpeed);
    // Rising across polls: more than one value between 0 and 100, never falling.
    std::vector<double> between;
    for (double p : percentages)
        if (p > 0 && p < 100 && (between.empty() || between.back() != p)) between.push_back(p);
    EXPECT_GE(between.size(), 2u) << json(percentages).dump();
    EXPECT_TRUE(std::is_sorted(percentages.begin(), percentages.end())) << json(percentages).dump();

    EXPECT_TRUE(readFile(dir + "/slow.raw") == payload) << "the bytes the server sent";
    EXPECT_EQ(left(), std::vector<std::string>{"slow.raw"});
    EXPECT_EQ(status("slow.raw")["code"], 200);

    // The same target again: refused at once, no task; the file stays.
    json again = download("slow.raw");
    EXPECT_EQ(again["code"], 400) << again.dump();
    EXPECT_TRUE(readFile(dir + "/slow.raw") == payload);

    json del = call("DELETE", "/node/ImageDelete",
                    json{{"image_name", "slow.raw"}, {"save_dir", dir}, {"type", "Local"}}.dump());
    EXPECT_EQ(del["code"], 200) << del.dump();
    EXPECT_TRUE(left().empty());
}

TEST_F(ImageStore, FailedDownloadsLeaveNoFile) {
    struct Case {
        std::string name;
        std::string text;  // in the task's error
    };
    const std::vector<Case> cases = {
        {"missing.raw", "底层错误: "},
        {"cut.raw", "底层错误: "},
        {"backed.qcow2", "后备文件"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json r = download(c.name);
        ASSERT_EQ(r["code"], 200) << r.dump();
        json t = finished(r["data"]["taskid"]);
        EXPECT_EQ(t["status"], "FAILED") << t.dump();
        EXPECT_NE(t.value("error_msg", "").find(c.text), std::string::npos) << t.dump();
        EXPECT_TRUE(left().empty()) << json(left()).dump();
        EXPECT_EQ(status(c.name)["code"], 400);
    }
}

TEST_F(ImageStore, HostileValuesAreRefusedBeforeAnyTask) {
    const std::vector<json> bodies = {
        {{"image_name", "../x.raw"}, {"save_dir", dir}, {"target", "127.0.0.1"}, {"type", "Local"}},
        {{"image_name", "img.raw"}, {"save_dir", "/etc"}, {"target", "127.0.0.1"}, {"type", "Local"}},
        {{"image_name", "img.raw"}, {"save_dir", dir}, {"target", "127.0.0.1 file:///etc/shadow"}, {"type", "Local"}},
        {{"image_name", "img.raw"}, {"save_dir", "rbd:conf=/tmp/x"}, {"target", "127.0.0.1"}, {"type", "Ceph"}},
        {{"image_name", "img.raw"}, {"save_dir", dir}, {"target", "127.0.0.1"}, {"type", "NFS"}},
        {{"image_name", "img.raw"}, {"save_dir", dir}, {"type", "Local"}},  // no target: binding
    };
    for (const auto& b : bodies) {
        json r = call("POST", "/node/ImageDownload", b.dump());
        EXPECT_EQ(r["code"], 400) << b.dump() << " -> " << r.dump();
    }
    EXPECT_TRUE(server->Requests().empty());
    EXPECT_FALSE(fs::exists(dir));
    json st = call("GET", "/node/ImageStatus?image_name=img.raw&type=Local");
    EXPECT_EQ(st["code"], 400) << st.dump();
}

}  // namespace
}  // namespace vantrel
