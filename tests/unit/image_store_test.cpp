// The image store: the download URL, names and speed text; the texts of
// check and delete over a temporary storage root (a guest's disk and the
// image below a guest's overlay are kept); and downloads against a scripted
// aria2 stand-in that writes the file the way the daemon would, so that
// every way a download ends can be shown, including those a real daemon
// gives only by accident (restarted daemon, a file other than the one
// asked for, a length that does not match).

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/loopback_server.h"
#include "../support/temp_dir.h"
#include "service/general_service.h"
#include "service/image_service.h"
#include "utils/image/image_names.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A bare host gets the http scheme and port 4432, while a target with a scheme keeps its own port
// and path. The base and the name are joined by exactly one slash, whether or not the base ends in
// one. The name is percent-encoded as a single path element, so "?" becomes %3F and cannot start a
// query, while "~", "-" and "." stay as they are.
TEST(ImageNames, DownloadUrls) {
    struct Case {
        std::string target, image, url;
    };
    const std::vector<Case> cases = {
        {"10.0.0.5", "ubuntu.qcow2", "http://10.0.0.5:4432/ubuntu.qcow2"},
        {"http://img.example/base/", "ubuntu.qcow2", "http://img.example/base/ubuntu.qcow2"},
        {"https://img.example:8443/base", "ubuntu.qcow2", "https://img.example:8443/base/ubuntu.qcow2"},
        {"images.local", "my image?.qcow2", "http://images.local:4432/my%20image%3F.qcow2"},
        {"[::1]", "a#b%c&d.iso", "http://[::1]:4432/a%23b%25c%26d.iso"},
        // A name with what aria2 or a shell would read otherwise stays one path element.
        {"10.0.0.5", "x;rm -rf~.img", "http://10.0.0.5:4432/x%3Brm%20-rf~.img"},
    };
    for (const auto& c : cases) EXPECT_EQ(image::BuildImageUrl(c.target, c.image), c.url) << c.target << " " << c.image;
    // The third argument replaces 4432 for a bare host.
    EXPECT_EQ(image::BuildImageUrl("10.0.0.5", "a.qcow2", 8080), "http://10.0.0.5:8080/a.qcow2");
}

// The input is decimal text, the form in which aria2 reports its numbers. The unit changes at
// exactly 1024, so "1023" is still bytes and "1536" becomes 1536 / 1024 = 1.50 KB/s. Text that is
// no number counts as zero; "nan" is listed because common number parsers accept it.
TEST(ImageNames, SpeedTexts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0", "0.00 B/s"},           {"1023", "1023.00 B/s"},         {"1024", "1.00 KB/s"},
        {"1536", "1.50 KB/s"},       {"1048576", "1.00 MB/s"},        {"1073741824", "1.00 GB/s"},
        {"5497558138880", "5120.00 GB/s"},  // no unit above GB
        {"", "0.00 B/s"},            {"fast", "0.00 B/s"},            {"nan", "0.00 B/s"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(image::formatBytes(in), out) << in;
}

TEST(ImageNames, ValuesThatWouldBecomeOptionsOrSyntaxAreRefused) {
    // The explicit length 3 keeps the embedded zero byte. Without it the string would end at that
    // byte and be the plain name "a". The failure message goes through JSON so that control
    // characters show up escaped.
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "-O.qcow2", "a/b.qcow2", "../x.qcow2", "a\\b", std::string("a\nb"),
                                  std::string("a\0b", 3)})
        EXPECT_FALSE(image::CheckImageName(bad)) << json(bad).dump();
    for (const std::string& good : std::vector<std::string>{"ubuntu.qcow2", "CentOS 7.iso", "a-b_c.d.e", "x-"})
        EXPECT_TRUE(image::CheckImageName(good)) << good;

    // qemu reads "rbd:pool/image:conf=..." as options and snapshots.
    for (const std::string& bad : std::vector<std::string>{"", "-p", "a:conf=/tmp/x", "a@v1", "a/b", "a\\b", "a b", "a\tb"})
        EXPECT_FALSE(image::CheckCephName(bad, "存储池名称")) << json(bad).dump();
    EXPECT_TRUE(image::CheckCephName("images", "存储池名称"));

    for (const std::string& bad : std::vector<std::string>{"", "-oProxy", "10.0.0.5 file:///etc/passwd", "httpfoo", "http://", "http:///x",
                                  "10.0.0.5/../x", "host:80", "[::1", "ftp://x", "http://a b/"})
        EXPECT_FALSE(image::CheckTarget(bad)) << bad;
    for (const std::string& good : std::vector<std::string>{"10.0.0.5", "images.local", "[fe80::1]", "http://10.0.0.5:8000/", "https://x/y"})
        EXPECT_TRUE(image::CheckTarget(good)) << good;

    // Only the last extension is cut off, so "ubuntu.22.04.qcow2" keeps "ubuntu.22.04", and a name
    // without a dot is used unchanged.
    EXPECT_EQ(image::RbdImageName("images", "ubuntu.qcow2"), "images/ubuntu");
    EXPECT_EQ(image::RbdImageName("images", "ubuntu.22.04.qcow2"), "images/ubuntu.22.04");
    EXPECT_EQ(image::RbdImageName("images", "noext"), "images/noext");
}

// ---- the service over a temporary root and a scripted aria2 ----

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// The command goes through the shell, so a path put into it must not contain spaces. A missing
// program also gives a non-zero result, and the callers' ASSERT_TRUE then stops the test.
bool runOk(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// What the stand-in does with the download a test asked for.
struct Script {
    // Bytes written at the "out" path when the download is added (and the
    // length reported); empty: nothing written.
    std::string content = "image bytes";
    // Statuses reported by successive polls; the last one repeats.
    std::vector<std::string> statuses = {"active", "complete"};
    // Sent with each scripted status, not only with "error".
    std::string errorMessage;
    bool gidUnknown = false;         // every tellStatus: "GID ... is not found"
    std::string reportedPath;        // empty: the path asked for
    std::string reportedTotal;       // empty: the content's length
    std::string fileToCopy;          // a file whose bytes become the content
};

// Plays one download over JSON-RPC. aria2.addUri fixes the path and length that later
// aria2.tellStatus calls report, and a removal call changes what they report from then on. The
// state is for a single download: a second aria2.addUri would replace the path and length but go
// on with the old poll count.
class Aria2StandIn {
public:
    explicit Aria2StandIn(Script script)
        : script_(std::move(script)), server_([this](const test::LoopbackServer::Request& r) { return answer(r); }) {}

    std::string url() const { return server_.url() + "/jsonrpc"; }
    // Returns a copy made under the lock, so a test can look through the calls while the service
    // is still polling.
    std::vector<json> Calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }
    std::string Path() {
        std::lock_guard lock(mu_);
        return path_;
    }

private:
    test::LoopbackServer::Response answer(const test::LoopbackServer::Request& r) {
        json call = json::parse(r.body, nullptr, false);
        std::lock_guard lock(mu_);
        calls_.push_back(call);
        const std::string method = call.value("method", "");
        // The request's id is echoed, as JSON-RPC requires for matching a reply to its call.
        json reply{{"jsonrpc", "2.0"}, {"id", call.value("id", json())}};
        if (method == "aria2.addUri") {
            // The parameters are the secret token, the list of URLs and then the options, hence
            // index 2.
            const auto& opts = call["params"][2];
            path_ = opts["dir"].get<std::string>() + "/" + opts["out"].get<std::string>();
            std::string content = script_.content;
            // A file to copy takes the place of the content text. It lets a test serve a real
            // qcow2 image, which the service can inspect afterwards.
            if (!script_.fileToCopy.empty()) {
                std::ifstream in(script_.fileToCopy, std::ios::binary);
                content.assign(std::istreambuf_iterator<char>(in), {});
            }
            // The length comes from the bytes really written, so report and file agree unless a
            // script sets another total.
            total_ = content.size();
            // aria2 keeps a ".aria2" control file beside an unfinished download. Writing one here
            // lets the tests see whether the service cleans it up together with the data.
            if (!content.empty()) {
                writeFile(path_, content);
                writeFile(path_ + ".aria2", "control");
            }
            reply["result"] = "2089b05ecca3d829";
        } else if (method == "aria2.tellStatus") {
            // An unknown download wins over a removal and over the scripted statuses, as a
            // restarted daemon would know nothing of either.
            if (script_.gidUnknown) {
                reply["error"] = {{"code", 1}, {"message", "GID 2089b05ecca3d829 is not found"}};
            } else if (removed_) {
                reply["result"] = {{"gid", "2089b05ecca3d829"}, {"status", "removed"}};
            } else {
                // With {"active", "complete"}, poll 0 gives "active" and poll 1 and later ones
                // give "complete". The list must not be empty, because size() - 1 would then wrap
                // around and the index would lie outside it.
                const std::string status = script_.statuses[std::min(polls_, script_.statuses.size() - 1)];
                ++polls_;
                const std::string total =
                    script_.reportedTotal.empty() ? std::to_string(total_) : script_.reportedTotal;
                const bool done = status == "complete";
                // The control file goes away only on completion. After "error" or "removed" it
                // stays, so an empty directory at the end is the service's doing.
                if (done) ::unlink((path_ + ".aria2").c_str());
                // Lengths and speed are strings, as in aria2's own replies. Before completion half
                // of the written bytes are reported as done: 500 of 1000 gives 50 percent. On
                // completion the done length equals the reported total, even where that total is
                // not the size of the file.
                reply["result"] = {{"gid", "2089b05ecca3d829"},
                                   {"status", status},
                                   {"totalLength", total},
                                   {"completedLength", done ? total : std::to_string(total_ / 2)},
                                   {"downloadSpeed", "1536"},
                                   {"errorMessage", script_.errorMessage},
                                   {"files", json::array({{{"path", script_.reportedPath.empty() ? path_
                                                                                                  : script_.reportedPath}}})}};
            }
        } else {
            // A removal only changes the later status and deletes nothing on disk, so the files
            // are left for the service to remove. Other methods are simply answered with "OK".
            if (method == "aria2.forceRemove" || method == "aria2.remove") removed_ = true;
            reply["result"] = "OK";
        }
        test::LoopbackServer::Response res;
        res.body = reply.dump();
        res.contentType = "application/json";
        return res;
    }

    Script script_;
    // Guards the recorded calls and the download's state, which the handler changes while a test
    // reads them. The script is not changed after construction and needs no guard of its own.
    std::mutex mu_;
    std::vector<json> calls_;
    std::string path_;
    size_t total_ = 0;
    // Counts scripted replies only; answers for an unknown or removed download do not advance it.
    size_t polls_ = 0;
    bool removed_ = false;
    // Declared last, so the members its handler uses exist before the first request can arrive,
    // and are still there when the server is destroyed.
    test::LoopbackServer server_;
};

// The member order matters. The root and the guest list are used to build the disk tools, which
// both services take, and destruction runs the other way: the image service goes first and the
// temporary directory last.
struct Store {
    // The long default deadline keeps it out of tests that are about something else. Polling every
    // 20 ms keeps the scripted downloads short.
    explicit Store(const std::string& aria2Url, std::chrono::milliseconds deadline = std::chrono::minutes(5))
        : disks({}, disk::StorageRoots({root.path()}),
                [refs = guestDisks] { return Result<std::vector<disk::GuestDiskRef>>(*refs); }),
          general(disks, {.startCleanupLoop = false}),
          images(general, disks,
                 {.aria2Url = aria2Url,
                  .aria2Secret = "s3cret",
                  .stagingDir = root.file("staging"),
                  .deadline = deadline,
                  .pollInterval = std::chrono::milliseconds(20)}) {}

    // Waits for the task's final record.
    json finalRecord(const std::string& id) {
        // There is no time limit here; the wait relies on the service's own deadline to bring each
        // task to an end. A failed lookup is treated like an unfinished task and tried again.
        for (;;) {
            auto rec = general.GetTaskStatus(id);
            if (rec && (*rec)->IsFinal()) return (*rec)->ToJson();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    test::TempDir root;
    // What the defined guests use, as the lister reports it.
    std::shared_ptr<std::vector<disk::GuestDiskRef>> guestDisks = std::make_shared<std::vector<disk::GuestDiskRef>>();
    // The lister shares the guest list through its pointer and copies it at each call, so a test
    // can fill the list after the store has been built.
    disk::DiskTools disks;
    service::GeneralService general;
    service::ImageService images;
};

// Hidden names are listed too, so a leftover ".part" or ".aria2" file shows up. Directory order is
// unspecified, hence the sort. A missing directory makes the iterator throw.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ImageStore, CheckAndDeleteTexts) {
    // No download is asked for in this test, so the aria2 address is only there to fill the
    // option.
    Store s("http://127.0.0.1:1/jsonrpc");
    const std::string dir = s.root.path();
    // A directory with an image's name separates "wrong kind of entry" from "not there".
    fs::create_directories(dir + "/a-dir.qcow2");
    writeFile(dir + "/base.qcow2", "x");

    auto check = [&](std::string name, std::string type = "Local") {
        return s.images.CheckImageExist({std::move(name), dir, std::move(type)});
    };
    EXPECT_TRUE(check("base.qcow2"));
    auto missing = check("none.qcow2");
    ASSERT_FALSE(missing);
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(missing.error().text().rfind("文件不存在: ", 0), 0u) << missing.error().text();
    auto isDir = check("a-dir.qcow2");
    ASSERT_FALSE(isDir);
    EXPECT_EQ(isDir.error().text(), "目标 [" + dir + "/a-dir.qcow2] 是一个目录，而非镜像文件");
    EXPECT_EQ(check("base.qcow2", "NFS").error().text(), "未知的存储类型: NFS");
    EXPECT_FALSE(s.images.CheckImageExist({"passwd", "/etc", "Local"}));  // outside the roots

    auto del = [&](std::string name) { return s.images.DeleteImage({std::move(name), dir, "Local"}); };
    EXPECT_EQ(del("none.qcow2").error().text(), "本地文件不存在: " + dir + "/none.qcow2");
    EXPECT_EQ(del("a-dir.qcow2").error().text(), "目标是一个目录，拒绝删除");
    // The refusal has to leave the directory in place, not merely report an error.
    EXPECT_TRUE(fs::is_directory(dir + "/a-dir.qcow2"));
    EXPECT_TRUE(del("base.qcow2"));
    EXPECT_FALSE(fs::exists(dir + "/base.qcow2"));
    EXPECT_FALSE(s.images.DeleteImage({"passwd", "/etc", "Local"}));
    // For Ceph the second field is the pool, not a directory. The texts show that the name check
    // gave the refusal, so no cluster is needed here.
    EXPECT_EQ(s.images.DeleteImage({"-x.qcow2", dir, "Ceph"}).error().text().find("非法的镜像名称"), 0u);
    EXPECT_EQ(s.images.DeleteImage({"x.qcow2", "rbd:conf=/x", "Ceph"}).error().text().find("非法的存储池名称"), 0u);
}

TEST(ImageStore, DeletionKeepsAnImageAGuestUsesDirectlyOrBelowItsDisk) {
    // The overlay lies outside the storage root, in a directory of its own.
    test::TempDir guestDir;
    Store s("http://127.0.0.1:1/jsonrpc");
    const std::string root = s.root.path();
    // kvm1's entry names only the overlay. The template can be found to be in use only by
    // following the overlay's backing file.
    const std::string overlay = guestDir.file("kvm1-sys.qcow2");
    *s.guestDisks = {{"kvm1", overlay, false}, {"kvm2", root + "/direct.img", false}};
    ASSERT_TRUE(runOk("qemu-img create -q -f qcow2 " + root + "/template.qcow2 16M"));
    ASSERT_TRUE(runOk("qemu-img create -q -f qcow2 -F qcow2 -b " + root + "/template.qcow2 " + overlay));
    writeFile(root + "/direct.img", "raw");
    writeFile(root + "/unused.img", "raw");

    auto keep = s.images.DeleteImage({"template.qcow2", root, "Local"});
    ASSERT_FALSE(keep);
    // The refusal has to name the guest, so that the user knows what holds the image.
    EXPECT_NE(keep.error().text().find("kvm1"), std::string::npos) << keep.error().text();
    EXPECT_TRUE(fs::exists(root + "/template.qcow2"));
    auto direct = s.images.DeleteImage({"direct.img", root, "Local"});
    ASSERT_FALSE(direct);
    EXPECT_NE(direct.error().text().find("kvm2"), std::string::npos) << direct.error().text();
    EXPECT_TRUE(fs::exists(root + "/direct.img"));
    // Holds the same bytes as direct.img, so only its use by a guest makes the difference.
    EXPECT_TRUE(s.images.DeleteImage({"unused.img", root, "Local"}));
    EXPECT_FALSE(fs::exists(root + "/unused.img"));
}

TEST(ImageStore, RequestsRefusedBeforeAnyTask) {
    Aria2StandIn aria2({});
    Store s(aria2.url());
    const std::string dir = s.root.path();
    writeFile(dir + "/have.qcow2", "x");
    struct Case {
        model::DownloadImageReq req;
        std::string text;  // beginning of the refusal
    };
    // Each row has one unacceptable value, so the text shows which check refused it.
    const std::vector<Case> cases = {
        {{"have.qcow2", dir, "10.0.0.5", "Local"}, "拒绝覆盖已存在的文件"},  // an existing target
        {{"x.qcow2", "/etc", "10.0.0.5", "Local"}, "拦截非法路径"},  // outside the roots
        {{"x.qcow2", dir, "10.0.0.5", "NFS"}, "未知的存储类型: NFS"},
        {{"../x.qcow2", dir, "10.0.0.5", "Local"}, "非法的镜像名称"},
        {{"x.qcow2", dir, "10.0.0.5 http://evil/", "Local"}, "非法的镜像服务器地址"},
        {{"x.qcow2", "pool:id=admin", "10.0.0.5", "Ceph"}, "非法的存储池名称"},
        {{"a@b.qcow2", "pool", "10.0.0.5", "Ceph"}, "非法的Ceph镜像名称"},
    };
    for (const auto& c : cases) {
        auto id = s.images.DownloadImageAsync(c.req);
        ASSERT_FALSE(id) << c.req.ImageName;
        EXPECT_EQ(id.error().text().rfind(c.text, 0), 0u) << id.error().text();
    }
    // The refusals come back from the call itself, without a task id, so there is nothing to wait
    // for before looking at the calls.
    EXPECT_TRUE(aria2.Calls().empty());
}

// Holds copies, because the store and its temporary directory are gone by the time download()
// returns. The directory is then only a name to compare.
struct Outcome {
    json record;
    std::string dir;
    std::vector<std::string> files;
    uintmax_t imageSize = 0;  // of the target, when there
};

// Runs one local download of "img.qcow2" against the script.
Outcome download(Script script, std::chrono::milliseconds deadline = std::chrono::minutes(5)) {
    // Created before the store and so destroyed after it: a task still ending can reach the
    // daemon.
    Aria2StandIn aria2(std::move(script));
    Store s(aria2.url(), deadline);
    const std::string dir = s.root.file("images");
    auto id = s.images.DownloadImageAsync({"img.qcow2", dir, "10.0.0.5", "Local"});
    // ASSERT macros return without a value and cannot be used in this function, so the failure is
    // recorded and an empty outcome is returned by hand.
    EXPECT_TRUE(id) << id.error().text();
    if (!id) return {};
    Outcome o{s.finalRecord(*id), dir, {}};
    // Listing waits until the service is idle, so that cleaning up after the final record cannot
    // change what is found.
    s.images.WaitIdle();
    o.files = filesIn(dir);
    // The size stays 0 when there is no image; file_size would throw on a missing file.
    if (fs::exists(dir + "/img.qcow2")) o.imageSize = fs::file_size(dir + "/img.qcow2");
    auto calls = aria2.Calls();
    // Every call carries the secret first; the download was asked for
    // under a hidden name beside the target.
    for (const auto& c : calls) EXPECT_EQ(c["params"][0], "token:s3cret") << c.dump();
    EXPECT_EQ(calls.at(0)["method"], "aria2.addUri");
    EXPECT_EQ(calls.at(0)["params"][1], json::array({"http://10.0.0.5:4432/img.qcow2"}));
    const auto& opts = calls.at(0)["params"][2];
    EXPECT_EQ(opts["dir"], dir);
    // The task id in the name keeps two downloads of the same image apart.
    EXPECT_EQ(opts["out"], ".img.qcow2." + *id + ".part");
    // aria2 may neither replace a file nor choose another name, since the service looks for the
    // data under exactly the name it gave.
    EXPECT_EQ(opts["allow-overwrite"], "false");
    EXPECT_EQ(opts["auto-file-renaming"], "false");
    return o;
}

TEST(ImageStore, CompleteDownloadBecomesTheImageAndNothingElseIsLeft) {
    test::TempDir t;
    ASSERT_TRUE(runOk("qemu-img create -q -f qcow2 " + t.file("src.qcow2") + " 16M"));
    Script script;
    // A real image is needed: the service inspects the finished file before it takes it as the
    // image.
    script.fileToCopy = t.file("src.qcow2");
    script.statuses = {"waiting", "active", "active", "complete"};
    auto o = download(script);
    EXPECT_EQ(o.record["status"], "SUCCESS") << o.record.dump();
    EXPECT_EQ(o.record["percentage"], 100);
    EXPECT_EQ(o.record["phase"], "downloading");
    // The record ends with this fixed text, not with the "0.00 B/s" that formatBytes gives for
    // zero, though the last poll still reported 1536.
    EXPECT_EQ(o.record["download_speed"], "0 B/s");
    // The exact list shows that both the hidden part file and its control file are gone.
    EXPECT_EQ(o.files, std::vector<std::string>{"img.qcow2"});
    EXPECT_EQ(o.imageSize, fs::file_size(t.file("src.qcow2")));
}

TEST(ImageStore, FailedDownloadsLeaveNoFile) {
    test::TempDir t;
    ASSERT_TRUE(runOk("qemu-img create -q -f qcow2 " + t.file("base.qcow2") + " 16M"));
    // The child's header names another file on the host, so it is not a complete image by itself.
    // The next image does the same with an external data file.
    ASSERT_TRUE(
        runOk("qemu-img create -q -f qcow2 -F qcow2 -b " + t.file("base.qcow2") + " " + t.file("child.qcow2")));
    ASSERT_TRUE(runOk("qemu-img create -q -f qcow2 -o data_file=" + t.file("data.raw") + " " + t.file("ext.qcow2") +
                      " 16M"));

    struct Case {
        std::string name;
        Script script;
        std::string text;  // beginning of the task's error
    };
    // A script that leaves the statuses alone reports "active" and then "complete", so those cases
    // fail in the checks after the transfer and not during it.
    std::vector<Case> cases;
    {
        Script s;
        s.statuses = {"active", "error"};
        s.errorMessage = "Resource not found";
        cases.push_back({"aria2 error", s, "底层错误: Resource not found"});
    }
    {
        Script s;
        // Removed at the first poll, when the part file has already been written.
        s.statuses = {"removed"};
        cases.push_back({"removed", s, "任务被底层移除"});
    }
    {
        // aria2 restarted: the download is gone, and the task ends now
        // rather than at its deadline.
        Script s;
        s.gidUnknown = true;
        cases.push_back({"gid unknown", s, "任务被底层移除: GID 2089b05ecca3d829 is not found"});
    }
    {
        Script s;
        // The data is still written at the path asked for; only the report names another file.
        s.reportedPath = "/etc/hostname";
        cases.push_back({"another file reported", s, "下载结果校验失败"});
    }
    {
        Script s;
        // The file has 11 bytes ("image bytes"), but 999999 are reported both as total and as
        // done. Comparing the two reported numbers would find nothing; the size on disk has to be
        // looked at.
        s.reportedTotal = "999999";
        cases.push_back({"short file", s, "下载结果校验失败"});
    }
    {
        Script s;
        // Path and length are right here, so only inspecting the image can refuse it.
        s.fileToCopy = t.file("child.qcow2");
        cases.push_back({"backing file", s, "镜像 "});
    }
    {
        Script s;
        s.fileToCopy = t.file("ext.qcow2");
        cases.push_back({"data file", s, "镜像 "});
    }
    for (const auto& c : cases) {
        // Names the case in failures raised inside download() as well.
        SCOPED_TRACE(c.name);
        auto o = download(c.script);
        EXPECT_EQ(o.record["status"], "FAILED");
        const std::string err = o.record.value("error_msg", "");
        EXPECT_EQ(err.rfind(c.text, 0), 0u) << err;
        EXPECT_TRUE(o.files.empty()) << json(o.files).dump();
    }
}

TEST(ImageStore, DeadlineEndsTheDownloadAndRemovesIt) {
    Script s;
    // The last status repeats, so the download never ends by itself and only the 300 ms deadline
    // can stop it.
    s.statuses = {"active"};
    auto o = download(s, std::chrono::milliseconds(300));
    EXPECT_EQ(o.record["status"], "FAILED");
    // Running out of time and being cancelled share one text.
    EXPECT_EQ(o.record["error_msg"], "下载任务已超时或主动取消");
    EXPECT_TRUE(o.files.empty()) << json(o.files).dump();
}

TEST(ImageStore, ProgressIsSavedAtEachPoll) {
    Script script;
    script.content = std::string(1000, 'x');
    script.statuses = {"active"};
    Aria2StandIn aria2(script);
    Store s(aria2.url(), std::chrono::seconds(30));
    auto id = s.images.DownloadImageAsync({"img.iso", s.root.file("iso"), "http://10.0.0.5/", "Local"});
    ASSERT_TRUE(id) << id.error().text();
    json seen;
    // The first saved poll moves the percentage from 0 to 50. The 30 s deadline is far off by
    // then, so the task is still running when its record is read.
    for (;;) {
        auto rec = s.general.GetTaskStatus(*id);
        ASSERT_TRUE(rec);
        seen = (*rec)->ToJson();
        if (seen["percentage"] != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(seen["status"], "RUNNING");
    EXPECT_EQ(seen["percentage"], 50);
    EXPECT_EQ(seen["download_speed"], "1.50 KB/s");
    EXPECT_EQ(seen["phase"], "downloading");
    // Image absent while it downloads.
    EXPECT_FALSE(s.images.CheckImageExist({"img.iso", s.root.file("iso"), "Local"}));
}

}  // namespace
}  // namespace vantrel
