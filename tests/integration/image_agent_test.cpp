// The image store of the running agent against the test bed's aria2
// daemon and a loopback image server this test runs (throttled bodies, a
// 404, a body cut short, an image naming a host file as its backing file):
// what the download routes leave on disk and say in the task record.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "../support/agent_process.h"
#include "../support/loopback_server.h"
#include "../support/processes.h"
#include "core/crypto.h"
#include "core/process.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
const std::string kPool = "rbd";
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
        bed = std::make_unique<Testbed>("libvirt,ceph,aria2");
        if (!bed->ok() || bed->env("ARIA2_URL").empty()) return;
        ::setenv("CEPH_CONF", bed->env("CEPH_CONF").c_str(), 1);
        ready = restart("");
    }
    void TearDown() override {
        agent.reset();
        bed.reset();
    }

    // Starts the agent anew with `imageSettings` (TOML lines) added to the
    // bed's [image] section.
    bool restart(const std::string& imageSettings) {
        agent.reset();
        std::string config = readFile(bed->env("VANTREL_CONFIG"));
        const auto at = config.find("[image]\n");
        if (at == std::string::npos) return false;
        config.insert(at + 8, imageSettings);
        const std::string path = bed->dir() + "/image-agent.toml";
        std::ofstream(path) << config;
        agent = std::make_unique<AgentProcess>(path, bed->dir() + "/agent.log");
        return agent->WaitServing(bed->port());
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
        auto r = RunProcess(
            {"qemu-img", "create", "-q", "-f", "qcow2", "-u", "-F", "raw", "-b", "/etc/passwd", backed, "16M"});
        ASSERT_TRUE(r && r->ok());
        backedBytes = readFile(backed);
        // The same bytes as a qcow2 image: what a Ceph import takes.
        const std::string raw = files.file("payload.raw"), qcow = files.file("payload.qcow2");
        std::ofstream(raw, std::ios::binary) << payload;
        r = RunProcess({"qemu-img", "convert", "-q", "-f", "raw", "-O", "qcow2", raw, qcow});
        ASSERT_TRUE(r && r->ok());
        qcowBytes = readFile(qcow);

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
            } else if (req.path.starts_with("/hold")) {
                // A first piece, then a trickle no deadline of a test outlasts.
                res.body = payload;
                res.piece = 256 << 10;
                res.pause = 2s;
            } else if (req.path.ends_with(".qcow2") && req.path.starts_with("/cimg")) {
                res.body = qcowBytes;
            } else if (req.path == "/backed.qcow2") {
                res.body = backedBytes;
            } else if (req.path == "/list.meta4") {
                // A metalink naming another file of this server: followed,
                // aria2 would fetch that one.
                res.contentType = "application/metalink4+xml";
                res.body = metalink();
            } else if (req.path == "/seed.torrent") {
                // A torrent whose tracker is this server: followed, aria2
                // would announce itself there.
                res.contentType = "application/x-bittorrent";
                res.body = torrent();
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
        auto r =
            test::Http(method, gBed->bed->port(), "/api/v1" + path, {{"X-API-Key", gBed->bed->env("API_KEY")}}, body);
        return json::parse(r.body, nullptr, false);
    }
    json download(const std::string& name, const std::string& type = "Local", const std::string& sha256 = "") {
        const std::string where = type == "Local" ? dir : kPool;
        json body{{"image_name", name}, {"save_dir", where}, {"target", server->url()}, {"type", type}};
        if (!sha256.empty()) body["sha256"] = sha256;
        return call("POST", "/node/ImageDownload", body.dump());
    }
    std::string metalink() const {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">"
               "<file name=\"followed.raw\"><url>" +
               server->url() + "/followed.raw</url></file></metalink>\n";
    }
    std::string torrent() const {
        const std::string announce = server->url() + "/announce";
        return "d8:announce" + std::to_string(announce.size()) + ":" + announce +
               "4:infod6:lengthi16e4:name8:seed.raw12:piece lengthi16384e6:pieces20:" + std::string(20, 'p') + "ee";
    }
    json status(const std::string& name, const std::string& type = "Local") {
        const std::string where = type == "Local" ? dir : kPool;
        return call("GET", "/node/ImageStatus?image_name=" + name + "&save_dir=" + where + "&type=" + type);
    }
    json remove(const std::string& name, const std::string& type = "Local") {
        const std::string where = type == "Local" ? dir : kPool;
        return call("DELETE", "/node/ImageDelete",
                    json{{"image_name", name}, {"save_dir", where}, {"type", type}}.dump());
    }
    json task(const std::string& id) {
        json r = call("GET", "/TaskStatus/" + id);
        return r.is_object() && r["data"].is_object() && r["data"]["task"].is_object() ? r["data"]["task"]
                                                                                       : json::object();
    }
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
    static std::vector<std::string> namesIn(const std::string& d) {
        std::vector<std::string> names;
        if (fs::exists(d))
            for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
        return names;
    }
    std::vector<std::string> left() { return namesIn(dir); }
    std::vector<std::string> staged() { return namesIn(gBed->bed->dir() + "/image-staging"); }
    static std::string rbd(const std::vector<std::string>& args, bool* ok = nullptr) {
        std::vector<std::string> argv{"rbd"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = RunProcess(argv);
        if (ok) *ok = r && r->ok();
        return r ? r->combined() : r.error().text();
    }
    static bool rbdImageExists(const std::string& image) {
        bool ok = false;
        rbd({"info", kPool + "/" + image}, &ok);
        return ok;
    }

    test::TempDir files;
    std::string root, dir, payload, backed, backedBytes, qcowBytes;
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
        // The file takes its name by a rename once complete, a moment before the record says SUCCESS:
        // seen under its name while the record still runs, it must already hold every byte.
        if (status("slow.raw")["code"] != 400 && readFile(dir + "/slow.raw") != payload) absentWhileRunning = false;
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

    json del = remove("slow.raw");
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

TEST_F(ImageStore, AFourthDownloadWaitsForASlotAndTheDeadlineEndsEach) {
    ASSERT_TRUE(gBed->restart("download_deadline = 3\n"));
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        json r = download("hold" + std::to_string(i) + ".raw");
        ASSERT_EQ(r["code"], 200) << r.dump();
        ids.push_back(r["data"]["taskid"]);
    }
    // While the first three download, the fourth has no slot.
    bool threeRunning = false;
    for (int i = 0; i < 200 && !threeRunning; ++i) {
        threeRunning = true;
        for (int k = 0; k < 3; ++k) threeRunning = threeRunning && task(ids[k]).value("status", "") == "RUNNING";
        if (!threeRunning) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(threeRunning);
    EXPECT_EQ(task(ids[3]).value("status", ""), "PENDING") << task(ids[3]).dump();

    for (const auto& id : ids) {
        json t = finished(id);
        EXPECT_EQ(t["status"], "FAILED") << t.dump();
        EXPECT_EQ(t.value("error_msg", ""), "下载任务已超时或主动取消") << t.dump();
    }
    EXPECT_TRUE(left().empty()) << json(left()).dump();
    ASSERT_TRUE(gBed->restart(""));
}

TEST_F(ImageStore, CephDownloadBecomesAProtectedFirstVersion) {
    const std::string name = "cimg" + std::to_string(::getpid());
    rbd({"rm", kPool + "/" + name});
    json r = download(name + ".qcow2", "Ceph");
    ASSERT_EQ(r["code"], 200) << r.dump();
    json t = finished(r["data"]["taskid"]);
    ASSERT_EQ(t["status"], "SUCCESS") << t.dump() << readFile(gBed->bed->dir() + "/agent.log");
    EXPECT_TRUE(staged().empty()) << json(staged()).dump();
    EXPECT_EQ(status(name + ".qcow2", "Ceph")["code"], 200);

    json info = json::parse(rbd({"info", "--format", "json", kPool + "/" + name + "@v1"}), nullptr, false);
    EXPECT_EQ(info.value("protected", ""), "true") << info.dump();
    const std::string exported = files.file("exported.raw");
    bool ok = false;
    rbd({"export", kPool + "/" + name + "@v1", exported}, &ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(readFile(exported) == payload) << "the image's bytes, as the server sent them";

    // The same name again: refused at once.
    EXPECT_EQ(download(name + ".qcow2", "Ceph")["code"], 400);

    // A guest's disk cloned from it keeps it.
    const std::string child = kPool + "/" + name + "-child";
    rbd({"clone", kPool + "/" + name + "@v1", child}, &ok);
    ASSERT_TRUE(ok);
    json kept = remove(name + ".qcow2", "Ceph");
    EXPECT_EQ(kept["code"], 400) << kept.dump();
    EXPECT_TRUE(rbdImageExists(name));
    rbd({"rm", child}, &ok);
    ASSERT_TRUE(ok);
    json gone = remove(name + ".qcow2", "Ceph");
    EXPECT_EQ(gone["code"], 200) << gone.dump();
    EXPECT_FALSE(rbdImageExists(name));
}

// The store removes only what it imported: an image with snapshots of its
// own (a guest's disk) keeps them and itself; so does a missing image.
TEST_F(ImageStore, CephDeleteTakesOnlyTheStoresOwnLayout) {
    const std::string name = "cdisk" + std::to_string(::getpid()), image = kPool + "/" + name;
    bool ok = false;
    rbd({"create", "--size", "64", image}, &ok);
    ASSERT_TRUE(ok);
    for (const char* snap : {"@v1", "@snap-1700000000"}) {
        rbd({"snap", "create", image + snap}, &ok);
        ASSERT_TRUE(ok);
    }
    json r = remove(name + ".qcow2", "Ceph");
    EXPECT_EQ(r["code"], 400) << r.dump();
    EXPECT_NE(r.dump().find("不是镜像仓库导入的镜像 (快照: [v1, snap-1700000000])"), std::string::npos) << r.dump();
    const json snaps = json::parse(rbd({"snap", "ls", "--format", "json", image}), nullptr, false);
    EXPECT_TRUE(snaps.is_array() && snaps.size() == 2) << "no snapshot was touched: " << snaps.dump();
    rbd({"snap", "purge", image});
    rbd({"rm", image});

    r = remove(name + ".qcow2", "Ceph");
    EXPECT_EQ(r["code"], 400) << r.dump();
    EXPECT_NE(r.dump().find("Ceph镜像不存在"), std::string::npos) << r.dump();
}

TEST_F(ImageStore, CephImportRefusesWhatIsNotASelfContainedQcow2) {
    struct Case {
        std::string file, image, text;
    };
    const std::vector<Case> cases = {
        {"backed.qcow2", "backed", "后备文件"},  // would copy /etc/passwd into the cluster
        {"img.raw", "img", "读取镜像信息失败"},  // raw: not an image the import takes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        rbd({"rm", kPool + "/" + c.image});
        json r = download(c.file, "Ceph");
        ASSERT_EQ(r["code"], 200) << r.dump();
        json t = finished(r["data"]["taskid"]);
        EXPECT_EQ(t["status"], "FAILED") << t.dump();
        EXPECT_NE(t.value("error_msg", "").find(c.text), std::string::npos) << t.dump();
        EXPECT_FALSE(rbdImageExists(c.image));
        EXPECT_TRUE(staged().empty()) << json(staged()).dump();
    }
}

// The digest given with a download is checked by aria2 on the finished
// file: the right one passes, a wrong one fails the task and leaves nothing.
TEST_F(ImageStore, Sha256IsCheckedOnTheDownloadedFile) {
    const std::string right = crypto::Sha256Hex(payload);
    std::string wrong = right;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    struct Case {
        std::string name, sha256, status, text;
    };
    const std::vector<Case> cases = {
        {"img.raw", right, "SUCCESS", ""},
        {"img.raw", wrong, "FAILED", "底层错误: 下载文件的校验和与请求的 sha256 不符"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        json r = download(c.name, "Local", c.sha256);
        ASSERT_EQ(r["code"], 200) << r.dump();
        json t = finished(r["data"]["taskid"]);
        EXPECT_EQ(t["status"], c.status) << t.dump();
        EXPECT_NE(t.value("error_msg", "").find(c.text), std::string::npos) << t.dump();
        if (c.status == "SUCCESS") {
            EXPECT_TRUE(readFile(dir + "/img.raw") == payload);
            EXPECT_EQ(remove("img.raw")["code"], 200);
        }
        EXPECT_TRUE(left().empty()) << json(left()).dump();
    }
}

// A server that answers with a metalink or a torrent gets it saved as the
// image: aria2 never fetches what it names, nor announces to its tracker.
TEST_F(ImageStore, TorrentsAndMetalinksAreNotFollowed) {
    for (const std::string name : {"list.meta4", "seed.torrent"}) {
        SCOPED_TRACE(name);
        json r = download(name);
        ASSERT_EQ(r["code"], 200) << r.dump();
        json t = finished(r["data"]["taskid"]);
        EXPECT_EQ(t["status"], "SUCCESS") << t.dump();
        EXPECT_EQ(readFile(dir + "/" + name), name == "list.meta4" ? metalink() : torrent());
        EXPECT_EQ(remove(name)["code"], 200);
    }
    std::this_thread::sleep_for(1s);  // a follow-up download would have begun by now
    for (const auto& req : server->Requests())
        EXPECT_TRUE(req.path == "/list.meta4" || req.path == "/seed.torrent") << "fetched " << req.target;
}

// The bed's Ceph OSD stopped (SIGSTOP) for as long as this lives: every rbd
// call that reads an image then waits.
class FrozenOsd {
public:
    explicit FrozenOsd(const std::string& pidsFile) {
        std::istringstream in(readFile(pidsFile));
        std::string line;
        while (std::getline(in, line))
            if (line.size() > 9 && line.substr(line.find(' ') + 1) == "ceph-osd") pid_ = std::atoi(line.c_str());
        if (pid_ > 0) ::kill(pid_, SIGSTOP);
    }
    ~FrozenOsd() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }
    bool ok() const { return pid_ > 0; }

private:
    int pid_ = -1;
};

// A request sent on a connection of its own, which the caller closes
// without waiting for the reply.
class DroppedRequest {
public:
    DroppedRequest(int port, const std::string& method, const std::string& target, const std::string& key,
                   const std::string& body) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return;
        const std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\nX-API-Key: " + key +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        sent_ = ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    }
    ~DroppedRequest() { Drop(); }
    bool sent() const { return sent_; }
    void Drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool sent_ = false;
};

// The check and the deletion of a Ceph image run rbd for their request:
// a caller that goes away while rbd waits on the cluster takes it along,
// and the deletion goes no further.
TEST_F(ImageStore, ADroppedCheckOrDeleteEndsItsChild) {
    const std::string name = "hang" + std::to_string(::getpid());
    bool ok = false;
    rbd({"rm", kPool + "/" + name});
    rbd({"create", "--size", "1", kPool + "/" + name}, &ok);
    ASSERT_TRUE(ok);
    struct Case {
        std::string what, method, target, body;
    };
    const std::vector<Case> cases = {
        {"check", "GET", "/api/v1/node/ImageStatus?image_name=" + name + ".qcow2&save_dir=" + kPool + "&type=Ceph", ""},
        {"delete", "DELETE", "/api/v1/node/ImageDelete",
         json{{"image_name", name + ".qcow2"}, {"save_dir", kPool}, {"type", "Ceph"}}.dump()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            FrozenOsd frozen(gBed->bed->dir() + "/pids");
            ASSERT_TRUE(frozen.ok());
            DroppedRequest request(gBed->bed->port(), c.method, c.target, gBed->bed->env("API_KEY"), c.body);
            ASSERT_TRUE(request.sent());
            bool running = false;
            for (int i = 0; i < 200 && !running; ++i) {
                running = !test::ProcessesMentioning(kPool + "/" + name).empty();
                if (!running) std::this_thread::sleep_for(50ms);
            }
            ASSERT_TRUE(running) << "rbd waits on the stopped cluster";
            std::this_thread::sleep_for(500ms);
            ASSERT_FALSE(test::ProcessesMentioning(kPool + "/" + name).empty()) << "rbd still waits";
            request.Drop();
            bool gone = false;
            for (int i = 0; i < 100 && !gone; ++i) {
                gone = test::ProcessesMentioning(kPool + "/" + name).empty();
                if (!gone) std::this_thread::sleep_for(50ms);
            }
            EXPECT_TRUE(gone) << "the child outlived its request";
        }
        // Nothing more ran after the drop: the image is still there.
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(test::ProcessesMentioning(kPool + "/" + name).empty());
        EXPECT_TRUE(rbdImageExists(name));
    }
    rbd({"rm", kPool + "/" + name});
}

TEST_F(ImageStore, HostileValuesAreRefusedBeforeAnyTask) {
    const std::vector<json> bodies = {
        {{"image_name", "../x.raw"}, {"save_dir", dir}, {"target", "127.0.0.1"}, {"type", "Local"}},
        {{"image_name", "img.raw"}, {"save_dir", "/etc"}, {"target", "127.0.0.1"}, {"type", "Local"}},
        {{"image_name", "img.raw"}, {"save_dir", dir}, {"target", "127.0.0.1 file:///etc/shadow"}, {"type", "Local"}},
        {{"image_name", "img.raw"}, {"save_dir", "rbd:conf=/tmp/x"}, {"target", "127.0.0.1"}, {"type", "Ceph"}},
        {{"image_name", "img.raw"}, {"save_dir", dir}, {"target", "127.0.0.1"}, {"type", "NFS"}},
        {{"image_name", "img.raw"}, {"save_dir", dir}, {"type", "Local"}},  // no target: binding
        {{"image_name", "img.raw"}, {"save_dir", dir}, {"target", "127.0.0.1"}, {"type", "Local"}, {"sha256", "abc"}},
        {{"image_name", "img.raw"},
         {"save_dir", dir},
         {"target", "127.0.0.1"},
         {"type", "Local"},
         {"sha256", std::string(63, 'a') + "g"}},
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
