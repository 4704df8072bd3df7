// The root password through the agent's HTTP API against the real
// hypervisor: a tiny TCG guest with a real guest agent (whose chpasswd
// hashes with SHA-512 crypt) and a cloud-init seed CD-ROM.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/agent_process.h"
#include "../support/temp_dir.h"
#include "core/process.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Mixes characters that a shell, YAML or a `user:password` line would treat specially: a dollar
// sign with a digit, spaces, both quotes, a backslash, a colon and a two-byte UTF-8 letter. It
// starts with plain `p$1`, so the tests can also search logs for that fragment, which stays
// recognisable if the rest was escaped on the way.
const std::string kHostile = "p$1 '\"\\ :\xc3\xa4";

// Runs the argument list with a 120 second limit. The returned text is the command's output, or
// the error text when it could not be run, so the text alone does not tell success: pass `ok` for
// that. `ok` is overwritten on every call, so one variable can serve a row of commands.
std::string run(const std::vector<std::string>& argv, bool* ok = nullptr) {
    auto r = RunProcess(argv, std::chrono::seconds(120));
    if (ok) *ok = r && r->ok();
    return r ? r->combined() : r.error().text();
}

// Fixture giving each test its own guest. SetUp builds the disk, the seed and the domain but
// leaves the guest shut off; a test calls start() when it needs it running. Tests then start the
// agent process, send requests with changePass() and compare three views of the result: the shadow
// file inside the guest, the seed files in `cfg`, and the image at `iso`.
class PasswordGuest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bed.ok());
        uri = bed.env("LIBVIRT_URI");
        // Opens the temporary directory and its parents, up to but not including the root, so that
        // other users can traverse to the files in it. The result is ignored: a directory this
        // process may not change keeps its mode.
        for (auto p = dir.path(); p != p.root_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
        std::mt19937 rng(std::random_device{}());
        // The range 700000 to 799999 does not overlap the one in guest_system_agent_test.cpp, so
        // guests of the two suites on one hypervisor cannot share a name.
        name = "kvm" + std::to_string(std::uniform_int_distribution<int>(700000, 799999)(rng));
        gdir = bed.env("GUEST_ROOT") + "/" + name;
        cfg = gdir + "/config";
        fs::create_directories(cfg);
        for (const auto& p : {gdir, cfg}) ::chmod(p.c_str(), 0755);
        // Must come last, since it uses `uri`, `name`, `gdir` and `cfg`. A fatal failure inside it
        // also keeps the test body from running.
        defineGuest();
    }
    void TearDown() override {
        // Destroy comes before undefine, because undefining a running guest would leave it running
        // as a transient one. Results are ignored: destroy fails for a guest that is already off.
        run({"virsh", "-c", uri, "destroy", name});
        run({"virsh", "-c", uri, "undefine", name});
    }

    // user-data as a new guest gets it: the network script's line and the
    // password on its own line.
    static std::string userData(const std::string& password) {
        // Serves both as the first seed and as the exact text expected after a change. The
        // password stands unescaped in a YAML literal block (`list: |`), where quotes and
        // backslashes mean nothing, but a line break would end the entry.
        return "#cloud-config\nbootcmd:\n  - [ /bin/sh, -c, \"echo 'ZWNobyBvbGQK' | base64 -d > /tmp/set_network.sh\" ]\n"
               "chpasswd:\n  list: |\n    root:" +
               password + "\n  expire: False\nssh_pwauth: True\n";
    }

    // A guest on an overlay of the template, with a seed as a new guest
    // gets it.
    void defineGuest() {
        bool ok = false;
        const std::string sys = gdir + "/sys.qcow2";
        // The overlay takes the guest's writes, so the shared template stays unmodified.
        run({"qemu-img", "create", "-q", "-f", "qcow2", "-F", "qcow2", "-b", bed.env("BASE_IMAGE"), sys}, &ok);
        ASSERT_TRUE(ok);
        // Each temporary stream closes at the end of its statement, so the files are complete
        // before genisoimage reads them.
        std::ofstream(cfg + "/meta-data") << "instance-id: web-1\nlocal-hostname: web-1\n";
        std::ofstream(cfg + "/user-data") << userData("old-pass");
        std::ofstream(cfg + "/network-config") << "version: 1\nconfig: disabled\n";
        ::chmod((cfg + "/user-data").c_str(), 0600);
        iso = cfg + "/Cloud-Init.iso";
        // `cidata` is the volume label by which cloud-init recognises a seed disk. The Rock Ridge
        // and Joliet extensions keep long names such as `network-config`, and the tests read the
        // image back through the Rock Ridge names (`isoinfo -R`).
        run({"genisoimage", "-quiet", "-output", iso, "-volid", "cidata", "-joliet", "-rock", cfg + "/user-data",
             cfg + "/meta-data", cfg + "/network-config"},
            &ok);
        ASSERT_TRUE(ok);
        // Type `qemu` is plain emulation, so no KVM is needed. The virtio channel with this name
        // is what `qemu-agent-command` talks through; without it start() would never get an
        // answer. The seed is attached as a read-only CD-ROM from the same path the tests later
        // inspect.
        const std::string xml = dir.write(
            "guest.xml",
            "<domain type='qemu'><name>" + name +
                "</name><memory unit='MiB'>256</memory><vcpu>1</vcpu>"
                "<os><type arch='x86_64' machine='pc'>hvm</type><boot dev='hd'/></os><features><acpi/></features>"
                "<cpu mode='maximum'/><devices>"
                "<disk type='file' device='cdrom'><driver name='qemu' type='raw'/><source file='" +
                iso +
                "'/><target dev='hdd' bus='ide'/><readonly/></disk>"
                "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='" +
                sys +
                "'/><target dev='vda' bus='virtio'/></disk>"
                "<channel type='unix'><target type='virtio' name='org.qemu.guest_agent.0'/></channel>"
                "</devices></domain>");
        run({"virsh", "-c", uri, "define", xml}, &ok);
        ASSERT_TRUE(ok);
    }
    // Returns once the guest agent has answered a ping, which means the guest has booted far
    // enough for live changes. It pings up to 120 times with a second between tries, so a slow
    // emulated boot gets at least two minutes.
    void start() {
        bool ok = false;
        run({"virsh", "-c", uri, "start", name}, &ok);
        ASSERT_TRUE(ok);
        for (int i = 0; i < 120; ++i) {
            run({"virsh", "-c", uri, "qemu-agent-command", name, R"({"execute":"guest-ping"})"}, &ok);
            if (ok) return;
            std::this_thread::sleep_for(1s);
        }
        FAIL() << "the guest agent never answered";
    }

    // Runs a shell command in the guest; its standard output.
    std::string guestSh(const std::string& script) {
        // guest-exec only starts the command and returns its pid. Without `capture-output` the
        // later status would carry no output.
        const Json cmd = {{"execute", "guest-exec"},
                          {"arguments", {{"path", "/bin/sh"}, {"arg", {"-c", script}}, {"capture-output", true}}}};
        bool ok = false;
        const std::string started = run({"virsh", "-c", uri, "qemu-agent-command", name, cmd.dump()}, &ok);
        EXPECT_TRUE(ok) << started;
        // Parsing without exceptions gives a discarded value for text that is not JSON, such as a
        // virsh error, and the object check below catches it.
        auto pid = Json::parse(started, nullptr, false);
        if (!pid.is_object()) return {};
        // Polls up to 100 times, 100 ms apart, so a command gets at least ten seconds.
        for (int i = 0; i < 100; ++i) {
            const Json status = {{"execute", "guest-exec-status"}, {"arguments", {{"pid", pid["return"]["pid"]}}}};
            auto st = Json::parse(run({"virsh", "-c", uri, "qemu-agent-command", name, status.dump()}), nullptr, false);
            if (st.is_object() && st["return"].value("exited", false)) {
                ProcessOptions b64;
                b64.argv = {"base64", "-d"};
                // The guest agent returns output in base64. The field is absent when the command
                // printed nothing, so the default gives an empty result.
                b64.stdinData = st["return"].value("out-data", std::string());
                auto decoded = RunProcess(b64);
                return decoded && decoded->ok() ? decoded->out() : std::string();
            }
            std::this_thread::sleep_for(100ms);
        }
        // A function that returns a value cannot use the fatal FAIL(), so the failure is recorded
        // and an empty string returned.
        ADD_FAILURE() << "guest command did not end: " << script;
        return {};
    }
    // root's field of the guest's /etc/shadow.
    std::string rootHash() {
        const std::string shadow = guestSh("cat /etc/shadow");
        std::smatch m;
        // The name must stand at the start of a line, so a user whose name merely ends in `root`
        // does not match. Group 2 runs to the next colon: `root:$6$ab$xyz:1:` gives `$6$ab$xyz`.
        // No match gives an empty string.
        return std::regex_search(shadow, m, std::regex("(^|\n)root:([^:]*):")) ? m[2].str() : "";
    }

    Json changePass(const std::string& password) {
        // The JSON library does the escaping, so the agent receives the password byte for byte.
        auto r = test::Http("POST", bed.port(), "/api/v1/vm/ChangePass", {{"X-API-Key", bed.env("API_KEY")}},
                            Json{{"vm_name", name}, {"passwd", password}}.dump());
        return Json::parse(r.body, nullptr, false);
    }
    // Maps each file name in `cfg` to its content, image included. Comparing two such maps
    // therefore also catches a file added, removed or left behind, not just changed bytes.
    std::map<std::string, std::string> seedFiles() const {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::directory_iterator(cfg)) files[e.path().filename()] = test::TempDir::read(e.path());
        return files;
    }
    static mode_t modeOf(const std::string& path) {
        // Returns 0 when the file cannot be examined, which matches no expected mode. The mask
        // drops the file type: 0100600 becomes 0600.
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    test::Testbed bed{"libvirt,guest-image"};
    test::TempDir dir;
    std::string uri, name, gdir, cfg, iso;
};

TEST_F(PasswordGuest, RunningGuestGetsTheHostilePasswordLiveAndInItsSeed) {
    // The guest agent must be answering before the request, since this test expects the live
    // change to succeed.
    start();
    test::AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();

    auto reply = changePass(kHostile);
    ASSERT_EQ(reply.value("code", 0), 200) << reply.dump() << agent.Log();
    EXPECT_EQ(reply["data"], Json::object());

    // The guest's shadow entry is the SHA-512 crypt of exactly that text.
    const std::string hash = rootHash();
    ASSERT_TRUE(hash.starts_with("$6$")) << hash;
    // The salt lies between the second and third dollar sign. For `$6$ab$xyz` the search from
    // index 3 finds index 5, so two characters are taken: `ab`.
    const std::string salt = hash.substr(3, hash.find('$', 3) - 3);
    // Hashing the same text with the guest's own salt must give the same entry. No shell is
    // involved here, so openssl gets the password unchanged; its output ends with a line break.
    EXPECT_EQ(run({"openssl", "passwd", "-6", "-salt", salt, kHostile}), hash + "\n");

    const std::string user = test::TempDir::read(cfg + "/user-data");
    // Full equality shows that the other lines, the network script's among them, survived the
    // edit.
    EXPECT_EQ(user, userData(kHostile));
    EXPECT_EQ(run({"isoinfo", "-R", "-i", iso, "-x", "/user-data"}), user);
    const std::string meta = run({"isoinfo", "-R", "-i", iso, "-x", "/meta-data"});
    // cloud-init applies per-instance settings once for each instance id, so the seed needs a new
    // id to take effect at the next boot. The id is now the guest name plus eight hex digits,
    // while the host name stays.
    EXPECT_TRUE(std::regex_match(meta, std::regex("instance-id: " + name + "-[0-9a-f]{8}\nlocal-hostname: web-1\n")))
        << meta;
    EXPECT_EQ(meta, test::TempDir::read(cfg + "/meta-data"));
    EXPECT_EQ(modeOf(cfg + "/user-data"), 0600u);
    // The image holds the password too, so it is expected to be as private as user-data. SetUp had
    // not restricted it.
    EXPECT_EQ(modeOf(iso), 0600u);

    // A line break is refused before anything: shadow and seed unchanged.
    const auto seedBefore = seedFiles();
    // Written into the seed unchecked, the second line would begin at column 0 and become a
    // cloud-config key of its own.
    reply = changePass("new\nssh_authorized_keys: [k]");
    EXPECT_EQ(reply.value("code", 0), 400) << reply.dump();
    // The hash would differ even if the same password had been set again, because a new salt would
    // be drawn. Equality means that the entry was left alone.
    EXPECT_EQ(rootHash(), hash);
    EXPECT_EQ(seedFiles(), seedBefore);

    const std::string log = agent.Log();
    EXPECT_EQ(log.find(kHostile), std::string::npos) << log;
    // The full text would miss a log line that escaped the quotes or the backslash; this plain
    // fragment does not. The next check covers the refused request.
    EXPECT_EQ(log.find("p$1"), std::string::npos) << log;
    EXPECT_EQ(log.find("ssh_authorized_keys"), std::string::npos) << log;
}

TEST_F(PasswordGuest, ShutOffGuestGetsItsSeedOnly) {
    test::AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();
    auto reply = changePass(kHostile);
    ASSERT_EQ(reply.value("code", 0), 200) << reply.dump() << agent.Log();
    // There is no start() in this test, so the change can reach the guest only through the seed
    // image.
    EXPECT_NE(run({"isoinfo", "-R", "-i", iso, "-x", "/user-data"}).find("\n    root:" + kHostile + "\n"),
              std::string::npos);
    // virsh adds line breaks, so only the first eight characters are compared. The request must
    // not have started the guest.
    EXPECT_EQ(run({"virsh", "-c", uri, "domstate", name}).substr(0, 8), "shut off");
}

// The guest agent stopped inside the guest: the live change ends at the
// agent's time-out with one envelope, code 400, and the seed as it was.
TEST_F(PasswordGuest, GuestAgentNotAnsweringLeavesTheSeed) {
    start();
    // Stops the agent from a child it started, after the agent has answered.
    const Json stop = {{"execute", "guest-exec"},
                       {"arguments", {{"path", "/bin/sh"}, {"arg", {"-c", "sleep 1; kill -STOP $(pidof qemu-ga)"}}}}};
    bool ok = false;
    // guest-exec returns at once, and the script's one second sleep lets this reply leave before
    // the guest agent is stopped.
    run({"virsh", "-c", uri, "qemu-agent-command", name, stop.dump()}, &ok);
    ASSERT_TRUE(ok);
    // Longer than the script's sleep, so the guest agent is stopped by the time the request
    // arrives.
    std::this_thread::sleep_for(3s);

    // Appended before the agent process starts, so that it starts with this setting. Five seconds
    // keep the test short.
    std::ofstream(bed.env("VANTREL_CONFIG"), std::ios::app) << "\n[guest_agent]\ntimeout_seconds = 5\n";
    test::AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();
    const auto seedBefore = seedFiles();
    // Sent without changePass() because the raw body is needed below.
    auto r = test::Http("POST", bed.port(), "/api/v1/vm/ChangePass", {{"X-API-Key", bed.env("API_KEY")}},
                        Json{{"vm_name", name}, {"passwd", kHostile}}.dump());
    auto reply = Json::parse(r.body, nullptr, false);
    // Two envelopes one after the other would not parse as a single JSON value, so this also
    // checks that just one was sent.
    ASSERT_TRUE(reply.is_object()) << r.body;
    EXPECT_EQ(reply.value("code", 0), 400) << r.body;
    EXPECT_EQ(reply.value("msg", ""), "error");
    EXPECT_TRUE(reply["data"].get<std::string>().starts_with("修改密码失败 (请检查虚拟机内是否安装并运行了 qemu-guest-agent): "))
        << r.body;
    EXPECT_EQ(r.body.find(kHostile), std::string::npos);
    EXPECT_EQ(seedFiles(), seedBefore);
    // The guest is free again: the next request is answered the same way,
    // not refused as claimed.
    reply = changePass(kHostile);
    EXPECT_EQ(reply.value("code", 0), 400) << reply.dump();
    EXPECT_EQ(reply.dump().find("正在执行其他操作"), std::string::npos) << reply.dump();
    EXPECT_EQ(seedFiles(), seedBefore);
}

// genisoimage failing (a stand-in that records what it was given, leaves
// half an image at its output and fails): the reply is one 400 envelope,
// the old image and the definition stay, so the guest still stops and
// starts; the password never reached the child's arguments or environment.
TEST_F(PasswordGuest, FailingImageBuildKeepsTheOldSeedAndTheGuestBoots) {
    start();
    const std::string record = dir.file("genisoimage.record");
    // The script appends its arguments, one per line, and its environment to the record. It then
    // walks the arguments to `-output`, writes a broken image to the path after it, and exits with
    // 1.
    const std::string standIn = dir.write("genisoimage-failing",
                                          "#!/bin/sh\n{ printf '%s\\n' \"$@\"; env; } >> '" + record +
                                              "'\nwhile [ $# -gt 0 ]; do [ \"$1\" = -output ] && echo half > \"$2\"; "
                                              "shift; done\necho 'I/O error' >&2\nexit 1\n");
    ASSERT_EQ(::chmod(standIn.c_str(), 0755), 0);
    // The setting must be in the file before the agent process starts.
    std::ofstream(bed.env("VANTREL_CONFIG"), std::ios::app) << "\n[seed]\ngenisoimage = \"" << standIn << "\"\n";
    test::AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();

    const auto seedBefore = seedFiles();
    // `--security-info` includes secrets that virsh otherwise leaves out, so the comparison covers
    // them too.
    const std::string definition = run({"virsh", "-c", uri, "dumpxml", "--inactive", "--security-info", name});
    auto reply = changePass(kHostile);
    ASSERT_EQ(reply.value("code", 0), 400) << reply.dump();
    EXPECT_TRUE(reply["data"].get<std::string>().starts_with("重新生成 cloud-init iso 失败: ")) << reply.dump();
    // The map includes the image and any extra file, so half an image in place of the old one, or
    // left beside it, would show here.
    EXPECT_EQ(seedFiles(), seedBefore);
    EXPECT_EQ(run({"virsh", "-c", uri, "dumpxml", "--inactive", "--security-info", name}), definition);

    const std::string seen = test::TempDir::read(record);
    // Without proof that the script ran and recorded its arguments, the two absence checks below
    // would pass on an empty record.
    EXPECT_NE(seen.find("-volid\ncidata\n"), std::string::npos) << "the stand-in ran";
    EXPECT_EQ(seen.find(kHostile), std::string::npos);
    EXPECT_EQ(seen.find("p$1"), std::string::npos);
    EXPECT_EQ(agent.Log().find("p$1"), std::string::npos);

    bool ok = false;
    // Succeeds only if the guest is still running. The start after it then boots from the
    // definition and the seed that the failed request left.
    run({"virsh", "-c", uri, "destroy", name}, &ok);
    ASSERT_TRUE(ok);
    start();
}

// Password changes and network reconfigurations of one guest, interleaved
// from two callers: the seed ends with the last password and the last
// network script, the image agreeing with the files.
TEST_F(PasswordGuest, InterleavedPasswordAndNetworkEditsLoseNothing) {
    test::AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();
    constexpr int kRounds = 50;
    std::vector<std::string> failures;
    std::mutex failuresMutex;
    // Both threads report here, so the list is locked. The assertions wait until the threads have
    // ended.
    auto failed = [&](const std::string& what) {
        std::lock_guard lock(failuresMutex);
        failures.push_back(what);
    };
    std::thread passwords([&] {
        // Each request waits for its reply before the next is sent, so the password of the last
        // round, `pass-49`, must be the final one whatever the other thread does.
        for (int i = 0; i < kRounds; ++i)
            if (auto r = changePass("pass-" + std::to_string(i)); r.value("code", 0) != 200) failed(r.dump());
    });
    std::thread networks([&] {
        for (int i = 0; i < kRounds; ++i) {
            const Json body = {{"vm_name", name},
                               {"net_config", {{"DefGw", "10.9.0." + std::to_string(i + 1)}, {"Interfaces", Json::object()}}}};
            auto r = test::Http("POST", bed.port(), "/api/v1/network/confignet", {{"X-API-Key", bed.env("API_KEY")}},
                                body.dump());
            // The flow entries have no controller here; the seed is written before them.
            if (r.body.find("持久化配置失败") != std::string::npos) failed(r.body);
        }
    });
    // After both joins `failures` and the seed can be read without the lock.
    passwords.join();
    networks.join();
    EXPECT_TRUE(failures.empty()) << failures.front();

    const std::string user = test::TempDir::read(cfg + "/user-data");
    EXPECT_NE(user.find("\n    root:pass-" + std::to_string(kRounds - 1) + "\n"), std::string::npos) << user;
    std::smatch m;
    // Picks the encoded script out of the bootcmd line. Decoding it below shows that a later
    // password edit did not bring back an older script.
    ASSERT_TRUE(std::regex_search(user, m, std::regex("echo '([A-Za-z0-9+/=]+)'"))) << user;
    ProcessOptions b64;
    b64.argv = {"base64", "-d"};
    b64.stdinData = m[1].str();
    auto script = RunProcess(b64);
    ASSERT_TRUE(script && script->ok());
    EXPECT_NE(script->out().find("'10.9.0." + std::to_string(kRounds) + "'"), std::string::npos) << script->out();
    EXPECT_EQ(run({"isoinfo", "-R", "-i", iso, "-x", "/user-data"}), user);
}

}  // namespace
}  // namespace vantrel
