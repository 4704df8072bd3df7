// The Debian package, made with cpack from this build tree: its control
// fields and contents, the service unit as systemd reads it, the log
// rotation rule, and the packaged executable started with the packaged
// settings file pointed at a test bed, telling a notify socket when it is
// ready and when it stops. The package is unpacked, never installed.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <functional>
#include <sstream>

#include <toml++/toml.h>

#include "../support/agent_process.h"
#include "../support/temp_dir.h"
#include "core/settings.h"
#include "core/unique_fd.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::Http;
using test::TempDir;
using test::Testbed;

struct Outcome {
    int rc = -1;
    std::string out;  // standard output and error
};

Outcome run(const std::string& cmd) {
    Outcome r;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = ::pclose(p);
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string q(const std::string& s) { return "'" + s + "'"; }

// One .deb for the whole suite, made from the executable this tree built.
class Package : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        // Uncompressed: the test tree's executable is large (sanitizers,
        // debug information), and the compression is dpkg-deb's own affair.
        const Outcome made = run("cpack -G DEB -D CPACK_DEBIAN_COMPRESSION_TYPE=none --config " +
                                 q(std::string(VANTREL_BINARY_DIR) + "/CPackConfig.cmake") + " -B " +
                                 q(dir_->file("out")));
        log_ = made.out;
        for (const auto& e : std::filesystem::directory_iterator(dir_->file("out")))
            if (e.path().extension() == ".deb") deb_ = e.path().string();
        if (!deb_.empty()) {
            root_ = dir_->file("root");
            extracted_ = run("dpkg-deb -x " + q(deb_) + " " + q(root_)).rc == 0;
        }
    }
    static void TearDownTestSuite() { dir_.reset(); }

    void SetUp() override {
        ASSERT_FALSE(deb_.empty()) << "cpack made no .deb:\n" << log_;
        ASSERT_TRUE(extracted_);
    }

    static std::string field(const std::string& name) {
        std::string v = run("dpkg-deb -f " + q(deb_) + " " + name).out;
        while (!v.empty() && v.back() == '\n') v.pop_back();
        return v;
    }

    static inline std::unique_ptr<TempDir> dir_;
    static inline std::string deb_, root_, log_;
    static inline bool extracted_ = false;
};

TEST_F(Package, ControlFields) {
    EXPECT_EQ(field("Package"), "vantrel-server");
    EXPECT_EQ(field("Version"), VANTREL_PACKAGE_VERSION);
    std::string arch = run("dpkg --print-architecture").out;
    arch.erase(arch.find_last_not_of('\n') + 1);
    EXPECT_EQ(field("Architecture"), arch);
    EXPECT_EQ(std::filesystem::path(deb_).filename().string(),
              std::string("vantrel-server_") + VANTREL_PACKAGE_VERSION + "_" + arch + ".deb");

    // The programs and services the agent runs, and the libraries it links.
    const std::string depends = field("Depends");
    std::set<std::string> names;
    static const std::regex name(R"((?:^|[,|]\s*)([a-z0-9][a-z0-9+.-]+))");
    for (std::sregex_iterator it(depends.begin(), depends.end(), name), end; it != end; ++it)
        names.insert((*it)[1]);
    for (const char* want : {"libvirt-clients", "qemu-utils", "genisoimage", "ceph-common", "openvswitch-common",
                             "openvswitch-switch", "websockify", "aria2", "iproute2", "libc6", "libvirt0",
                             "librados2", "libbpf1", "libsystemd0", "libsqlite3-0", "libcurl4"})
        EXPECT_TRUE(names.count(want)) << want << " missing from Depends: " << depends;

    const std::string description = field("Description");
    EXPECT_EQ(description.substr(0, description.find('\n')), "host agent of a small private KVM cloud");
    EXPECT_NE(description.find("\n vantrel-server runs on every hypervisor host"), std::string::npos) << description;

    // The settings file and the rotation rule are conffiles: an upgrade keeps
    // the operator's edits.
    const Outcome conffiles = run("dpkg-deb --ctrl-tarfile " + q(deb_) + " | tar -xOf - ./conffiles");
    EXPECT_EQ(conffiles.out, "/etc/vantrel/vantrel.toml\n/etc/logrotate.d/vantrel-server\n");
    const Outcome scripts = run("dpkg-deb --ctrl-tarfile " + q(deb_) + " | tar -tvf -");
    TempDir control;
    ASSERT_EQ(run("dpkg-deb -e " + q(deb_) + " " + q(control.file("DEBIAN"))).rc, 0);
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        EXPECT_TRUE(std::regex_search(scripts.out, std::regex(std::string("-rwxr-xr-x root/root .* ./") + script)))
            << script << "\n" << scripts.out;
        // Maintainer scripts run under /bin/sh on hosts this test never
        // installs to: at least they must be sound POSIX shell.
        const Outcome check = run("shellcheck -s sh -S warning " + q(control.file(std::string("DEBIAN/") + script)));
        EXPECT_EQ(check.rc, 0) << script << "\n" << check.out;
    }
}

TEST_F(Package, Contents) {
    const std::string listing = run("dpkg-deb -c " + q(deb_)).out;
    struct Entry {
        const char* path;
        const char* mode;
    };
    for (const Entry& e : {Entry{"./usr/lib/vantrel/vantrel-server", "-rwxr-xr-x"},
                           Entry{"./etc/vantrel/vantrel.toml", "-rw-r-----"},
                           Entry{"./lib/systemd/system/vantrel-server.service", "-rw-r--r--"},
                           Entry{"./etc/logrotate.d/vantrel-server", "-rw-r--r--"},
                           Entry{"./usr/share/doc/vantrel-server/README.md", "-rw-r--r--"}}) {
        const std::regex line(std::string("(^|\n)") + e.mode + " root/root +[0-9]+ [0-9-]+ [0-9:]+ " + e.path + "\n");
        EXPECT_TRUE(std::regex_search(listing, line)) << e.path << "\n" << listing;
    }
    // Nothing of the host's own: no credential file, nothing under /home,
    // the guest root or /var (the maintainer scripts make those directories).
    for (const char* never : {"Node_info", "./home/", "./image/", "./var/"})
        EXPECT_EQ(listing.find(never), std::string::npos) << never << "\n" << listing;

    // The packaged executable is the one this tree built, and the settings
    // file the one of the source tree.
    EXPECT_EQ(run("cmp " + q(root_ + "/usr/lib/vantrel/vantrel-server") + " " + q(VANTREL_SERVER_BIN)).rc, 0);
    EXPECT_EQ(TempDir::read(root_ + "/etc/vantrel/vantrel.toml"),
              TempDir::read(std::string(VANTREL_SOURCE_DIR) + "/packaging/vantrel.toml"));
}

// systemd-analyze verify against the unpacked tree, laid out as the package
// and its postinst leave a host: the executable in the agent's directory,
// beside systemd's own units.
TEST_F(Package, UnitVerifies) {
    TempDir tree;
    const std::string r = tree.file("root");
    ASSERT_EQ(run("cp -a " + q(root_) + " " + q(r) + " && mkdir -p " + q(r + "/home/Vantrel-Agent") + " && cp " +
                  q(root_ + "/usr/lib/vantrel/vantrel-server") + " " + q(r + "/home/Vantrel-Agent/") +
                  " && cp -rn /lib/systemd/system/. " + q(r + "/lib/systemd/system/"))
                  .rc,
              0);
    const std::string unit = r + "/lib/systemd/system/vantrel-server.service";
    const std::string packaged = TempDir::read(unit);
    auto verify = [&] { return run("systemd-analyze verify --root=" + q(r) + " /lib/systemd/system/vantrel-server.service"); };

    // systemd reports a setting it ignores only as a line of text: the unit
    // passes when the check says nothing at all.
    const Outcome ok = verify();
    EXPECT_EQ(ok.rc, 0) << ok.out;
    EXPECT_EQ(ok.out, "") << ok.out;

    // What the agent depends on in the unit.
    for (const char* line : {"\nType=notify\n", "\nExecStart=/home/Vantrel-Agent/vantrel-server\n",
                             "\nRestart=on-failure\n", "\nKillMode=mixed\n", "\nLimitNOFILE=65536\n",
                             "\nWantedBy=multi-user.target\n"})
        EXPECT_NE(packaged.find(line), std::string::npos) << line;
    // Stopping waits longer than the agent's own shutdown: the request grace
    // and, after it, as long again for unfinished flow writes.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(packaged, m, std::regex(R"(\nTimeoutStopSec=(\d+)\n)")));
    EXPECT_GT(std::stoi(m[1]), 2 * Settings{}.shutdown_grace);
    // Options that would hide the host's /tmp, /home or /etc from the agent,
    // or take capabilities tc and OVS need, stay out.
    for (const char* never : {"\nPrivateTmp=", "\nProtectSystem=", "\nProtectHome=", "\nCapabilityBoundingSet=",
                              "\nPrivateDevices=", "\nRestrictAddressFamilies=", "\nPrivateNetwork="})
        EXPECT_EQ(packaged.find(never), std::string::npos) << never;

    // The check is not blind: broken units are reported.
    struct Broken {
        const char* name;
        std::string from, to;
    };
    for (const Broken& b : {Broken{"bad value", "Restart=on-failure", "Restart=sometimes"},
                            Broken{"unknown option", "KillMode=mixed", "KillMode=mixed\nKillModus=mixed"},
                            Broken{"missing executable", "ExecStart=/home/Vantrel-Agent/vantrel-server",
                                   "ExecStart=/home/Vantrel-Agent/vantrel-server.absent"}}) {
        std::string text = packaged;
        text.replace(text.find(b.from), b.from.size(), b.to);
        tree.write("root/lib/systemd/system/vantrel-server.service", text);
        EXPECT_NE(verify().out, "") << b.name;
    }
    tree.write("root/lib/systemd/system/vantrel-server.service", packaged);
}

// The package installed by dpkg into a root of the test's own (a private
// mount namespace: the host's /usr and /etc seen through overlays whose
// changes stay in the test's directory), over an agent directory that an
// operator left open to everyone and owned by somebody else: the settings
// file holding the secrets, the agent's directory holding the credential
// file and the executable, and the log directory end up as they must.
TEST_F(Package, InstalledFileModes) {
    TempDir tree;
    const std::string d = tree.path().string(), r = d + "/root";
    const std::string script = "set -e\n"
                               "D=" + q(d) + "\nR=" + q(r) + "\n" + R"(
mkdir -p "$R/usr" "$R/etc" "$R/var/lib/dpkg/info" "$R/var/lib/dpkg/updates" "$R/home" "$R/run" "$R/tmp" "$R/dev"
touch "$R/dev/null"
mount --bind /dev/null "$R/dev/null"
mkdir -p "$D/usr-up" "$D/usr-work" "$D/etc-up" "$D/etc-work"
touch "$R/var/lib/dpkg/status"
for l in bin lib lib64 sbin; do ln -s "usr/$l" "$R/$l"; done
mount -t overlay overlay -o "lowerdir=/usr,upperdir=$D/usr-up,workdir=$D/usr-work" "$R/usr"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$D/etc-up,workdir=$D/etc-work" "$R/etc"
mkdir -m 0777 "$R/home/Vantrel-Agent"
chown 65534:65534 "$R/home/Vantrel-Agent"
chmod 0777 "$R/home/Vantrel-Agent"
dpkg --root="$R" --log=/dev/null --force-depends -i )" + q(deb_) + R"( >"$D/dpkg.out" 2>&1 || { cat "$D/dpkg.out"; exit 1; }
stat -c '%n %a %U:%G' "$R/home/Vantrel-Agent" "$R/home/Vantrel-Agent/vantrel-server" "$R/var/log/vantrel"     "$R/etc/vantrel/vantrel.toml" | sed "s|^$R||"
)";
    tree.write("install.sh", script);
    const Outcome installed = run("unshare --mount --propagation private sh " + q(tree.file("install.sh")));
    ASSERT_EQ(installed.rc, 0) << installed.out;
    EXPECT_EQ(installed.out,
              "/home/Vantrel-Agent 750 root:root\n"
              "/home/Vantrel-Agent/vantrel-server 755 root:root\n"
              "/var/log/vantrel 750 root:root\n"
              "/etc/vantrel/vantrel.toml 640 root:root\n");
}

// The packaged rotation rule, pointed at a log of the test's own: the agent's
// file (kept open for appending) is copied and emptied in place.
TEST_F(Package, LogRotationCopiesAndTruncates) {
    TempDir dir;
    const std::string rule = TempDir::read(root_ + "/etc/logrotate.d/vantrel-server");
    const std::string logPath = "/var/log/vantrel/vantrel-server.log";
    ASSERT_NE(rule.find(logPath + " {"), std::string::npos) << rule;
    std::string mine = rule;
    mine.replace(mine.find(logPath), logPath.size(), dir.file("agent.log"));
    const std::string conf = dir.write("rule", mine);
    dir.write("agent.log", "2026/01/01 00:00:00 line before the rotation\n");

    const Outcome rotated = run("logrotate -f -s " + q(dir.file("state")) + " " + q(conf));
    ASSERT_EQ(rotated.rc, 0) << rotated.out;
    EXPECT_TRUE(std::filesystem::exists(dir.file("agent.log")));
    EXPECT_EQ(std::filesystem::file_size(dir.file("agent.log")), 0u);
    // delaycompress: the newest old file stays plain.
    EXPECT_EQ(TempDir::read(dir.file("agent.log.1")), "2026/01/01 00:00:00 line before the rotation\n");
}

// A datagram socket in the manner of systemd's notify socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ok_ = fd_ && path.size() < sizeof addr.sun_path &&
              ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }

    // The next datagram, or "" when none came before the agent ended or
    // within `limit`.
    std::string Next(AgentProcess& agent, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) {
                char buf[4096];
                const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
                if (n >= 0) return std::string(buf, static_cast<size_t>(n));
            }
            if (agent.Exited(0ms)) return "";
        }
        return "";
    }

private:
    std::string path_;
    UniqueFd fd_;
    bool ok_ = false;
};

// The packaged settings file with the test bed's values in place of the
// commented defaults they replace, as an operator would edit it: each
// "# key = default" line under its table becomes "key = value".
std::string pointedAt(const std::string& packaged, const std::string& bedConfig, std::string& error) {
    std::map<std::string, std::string> values;  // dotted key -> TOML text
    toml::table bed;
    try {
        bed = toml::parse_file(bedConfig);
    } catch (const toml::parse_error& e) {
        error = std::string(e.description());
        return "";
    }
    std::function<void(const toml::table&, const std::string&)> flatten = [&](const toml::table& t,
                                                                               const std::string& prefix) {
        for (const auto& [k, v] : t) {
            const std::string key = prefix.empty() ? std::string(k.str()) : prefix + "." + std::string(k.str());
            if (const auto* sub = v.as_table())
                flatten(*sub, key);
            else {
                std::ostringstream text;
                v.visit([&](const auto& value) { text << value; });
                values[key] = text.str();
            }
        }
    };
    flatten(bed, "");

    static const std::regex tableLine(R"(^\[([a-z0-9_]+)\]\s*$)");
    static const std::regex keyLine(R"(^# ([a-z0-9_]+) = .+$)");
    std::istringstream in(packaged);
    std::string out, line, table;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, tableLine)) table = m[1];
        if (std::regex_match(line, m, keyLine)) {
            const std::string key = table.empty() ? std::string(m[1]) : table + "." + std::string(m[1]);
            if (auto it = values.find(key); it != values.end()) {
                line = std::string(m[1]) + " = " + it->second;
                values.erase(it);
            }
        }
        out += line + "\n";
    }
    for (const auto& [key, value] : values) error += "the packaged file has no line for " + key + "\n";
    return out;
}

TEST_F(Package, PackagedAgentServesAndNotifiesTheServiceManager) {
    Testbed bed;
    ASSERT_TRUE(bed.ok());
    std::string error;
    const std::string config =
        pointedAt(TempDir::read(root_ + "/etc/vantrel/vantrel.toml"), bed.env("VANTREL_CONFIG"), error);
    ASSERT_EQ(error, "");
    const std::string configPath = bed.dir() + "/packaged-vantrel.toml";
    {
        std::ofstream(configPath) << config;
    }
    // Left readable by everyone, as a careless copy would: said at start-up.
    ASSERT_EQ(::chmod(configPath.c_str(), 0644), 0);
    // Every value of the bed is in force, none as a comment.
    auto loaded = LoadSettings(configPath);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->credential_file, bed.env("CREDENTIAL_FILE"));
    EXPECT_EQ(loaded->database_file, bed.env("DATABASE_FILE"));
    EXPECT_EQ(loaded->listen, "127.0.0.1:" + bed.env("AGENT_PORT"));
    EXPECT_EQ(loaded->upgrade_dir, bed.env("UPGRADE_DIR"));

    TempDir sockDir;
    NotifySocket notify(sockDir.file("notify"));
    ASSERT_TRUE(notify.ok());
    ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
    AgentProcess agent(configPath, bed.dir() + "/agent.log", test::AgentEnv::Inherited,
                       root_ + "/usr/lib/vantrel/vantrel-server");
    ::unsetenv("NOTIFY_SOCKET");

    // Ready only once the port is open: the first request right after the
    // notice is answered.
    ASSERT_EQ(notify.Next(agent, 120s), "READY=1") << agent.Log();
    auto r = Http("GET", bed.port(), "/api/v1/GetNodeStatus", {{"X-API-Key", bed.env("API_KEY")}});
    EXPECT_EQ(r.status, 200);
    const std::string startLog = agent.Log();
    EXPECT_NE(startLog.find("⚠️ 文件 " + configPath + " 存有配置 (令牌与密钥)，但其他用户可读 (权限 0644)"),
              std::string::npos)
        << startLog;
    // The bed's credential file is its owner's only: nothing said about it.
    EXPECT_EQ(startLog.find("文件 " + bed.env("CREDENTIAL_FILE") + " 存有"), std::string::npos) << startLog;
    EXPECT_EQ(r.body, R"({"code":200,"msg":"success","data":{"status":"up"}})");

    agent.Signal(SIGTERM);
    EXPECT_EQ(notify.Next(agent, 30s), "STOPPING=1") << agent.Log();
    ASSERT_TRUE(agent.Exited(30s));
    EXPECT_EQ(agent.ExitCode(), 0) << agent.Log();
    EXPECT_NE(agent.Log().find("服务已完美退出。"), std::string::npos) << agent.Log();
}

}  // namespace
}  // namespace vantrel
