#include "utils/seed/cloud_init.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/file_write.h"
#include "core/log.h"
#include "core/crypto.h"
#include "core/process.h"
#include "utils/seed/network_script.h"
#include "utils/seed/seed_password.h"
#include "utils/text/base64.h"
#include "utils/text/utf8.h"

namespace vantrel::seed {
namespace {

// Text that cannot stand as one YAML scalar on its line: bytes that are not
// UTF-8 (YAML documents are UTF-8; a reader refuses the whole file), the
// characters YAML treats as line breaks (LF, CR, NEL, LS, PS) and those it
// does not allow in a document at all (C0 controls but tab, DEL, C1
// controls, U+FFFE, U+FFFF).
bool hasYamlBreakOrControl(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const auto cp = text::NextCodePoint(s, i);
        if (!cp) return true;
        const uint32_t c = *cp;
        if ((c < 0x20 && c != '\t') || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0xfffe ||
            c == 0xffff)
            return true;
    }
    return false;
}

// A YAML scalar for a host name: plain when it is an ordinary host name,
// double-quoted (JSON escaping is valid YAML) otherwise, so that no value
// can add keys to the document.
std::string yamlScalar(const std::string& s) {
    auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    bool plain = !s.empty() && alnum(s.front());
    for (size_t i = 1; plain && i < s.size(); ++i) plain = alnum(s[i]) || s[i] == '.' || s[i] == '_' || s[i] == '-';
    if (plain) return s;
    return nlohmann::json(s).dump();
}

// The line of user-data that writes the network script:
//   echo '<Base64>' | base64 -d > /tmp/set_network.sh
// (white space between the parts as shown, any amount). Scanned by hand:
// std::regex recurses once per character and overflows the stack on a
// long script.
struct EchoLine {
    size_t begin = 0, b64Begin = 0, b64End = 0, end = 0;
};

std::optional<EchoLine> findEchoLine(const std::string& s, size_t from) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    auto isB64 = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
               c == '=';
    };
    for (size_t at = s.find("echo", from); at != std::string::npos; at = s.find("echo", at + 1)) {
        size_t i = at + 4;
        auto spaces = [&] {
            const size_t start = i;
            while (i < s.size() && isSpace(s[i])) ++i;
            return i - start;
        };
        auto word = [&](std::string_view w) {
            if (s.compare(i, w.size(), w) != 0) return false;
            i += w.size();
            return true;
        };
        spaces();
        if (!word("'")) continue;
        EchoLine m{.begin = at, .b64Begin = i};
        while (i < s.size() && isB64(s[i])) ++i;
        m.b64End = i;
        if (m.b64End == m.b64Begin || !word("'")) continue;
        spaces();
        if (!word("|")) continue;
        spaces();
        if (!word("base64") || spaces() == 0 || !word("-d")) continue;
        spaces();
        if (!word(">")) continue;
        spaces();
        if (!word("/tmp/set_network.sh")) continue;
        m.end = i;
        return m;
    }
    return std::nullopt;
}

// A private (0700) working directory inside a seed directory. Seed files are
// written and the image is built there, out of everyone else's reach, and
// only then moved into place: a file holding the password is never visible
// with wider permissions, not even for a moment. Removed, with whatever is
// left in it, when it goes out of scope.
class PrivateDir {
public:
    static Result<PrivateDir> Create(const std::string& parent) {
        std::string tmpl = parent + "/.seed-XXXXXX";
        if (!::mkdtemp(tmpl.data())) return Failf("mkdtemp {}: {}", tmpl, std::strerror(errno));
        return PrivateDir(std::move(tmpl));
    }
    PrivateDir(PrivateDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    PrivateDir& operator=(PrivateDir&&) = delete;
    ~PrivateDir() {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    explicit PrivateDir(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

Status moveInto(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return Failf("rename {} {}: {}", from, to, std::strerror(errno));
    return {};
}

// Writes `name` of the seed directory: in the private directory first, then
// renamed over whatever was there.
Status placeFile(const PrivateDir& work, const std::string& seedDir, const std::string& name, const std::string& data,
                 mode_t mode) {
    const std::string tmp = work.file(name);
    if (auto st = WriteFile(tmp, data, {.mode = mode, .atomic = false}); !st) return st;
    return moveInto(tmp, seedDir + "/" + name);
}

// The image's output file, made owner-only before genisoimage writes it:
// genisoimage truncates an existing output file and keeps its mode.
Status prepareImage(const std::string& path) { return WriteFile(path, "", {.mode = 0600, .atomic = false}); }

// Mode 0600 for a built image, however genisoimage left it.
Status sealImage(const std::string& path) {
    if (::chmod(path.c_str(), 0600) != 0) return Failf("chmod {}: {}", path, std::strerror(errno));
    return {};
}

// Puts a rebuilt image at `target`. An image already there is rewritten in
// place, made owner-only before its first byte changes: a running guest
// holds its seed image open and reads it again, through that same file, at
// its next reboot, which a renamed-in replacement would never reach. A
// missing image is simply renamed into place.
Status installRebuiltImage(const std::string& built, const std::string& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno != ENOENT) return Failf("stat {}: {}", target, std::strerror(errno));
        return moveInto(built, target);
    }
    std::ifstream in(built, std::ios::binary);
    if (!in) return Failf("open {}: {}", built, std::strerror(errno));
    std::stringstream data;
    data << in.rdbuf();
    if (in.bad()) return Failf("read {}", built);
    return WriteFile(target, data.str(), {.mode = 0600, .atomic = false});
}

Result<std::string> readSeedFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return FailErrno(errno, "open {}", path);
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return Failf("read {}", path);
    return ss.str();
}

struct RunOutcome {
    std::string error;  // empty on success
    std::string output;
};

RunOutcome runGenisoimage(const SeedOptions& opts, std::vector<std::string> args, const std::string& workDir) {
    ProcessOptions p;
    p.argv.push_back(opts.genisoimage);
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    p.workingDir = workDir;
    p.timeout = opts.timeout;
    p.outputLimit = opts.outputLimit;
    auto r = RunProcess(p);
    if (!r) return {r.error().text(), ""};
    if (r->timedOut) return {fmt::format("运行超过 {} 秒未结束，已终止", opts.timeout.count()), r->combined()};
    if (r->signal != 0) return {fmt::format("signal: {}", r->signal), r->combined()};
    if (r->exitCode != 0) return {fmt::format("exit status {}", r->exitCode), r->combined()};
    return {"", r->combined()};
}

}  // namespace

SeedBuilder::SeedBuilder(const guest::GuestLayout& layout, SeedOptions options)
    : layout_(layout), options_(std::move(options)) {}

bool IsBase64Text(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '/' || c == '=';
    });
}

Result<std::string> RenderMetaData(const std::string& hostName) {
    if (hostName.empty() || hasYamlBreakOrControl(hostName))
        return Fail("主机名不能为空，也不能包含换行符或控制字符", ErrorKind::Invalid);
    const std::string v = yamlScalar(hostName);
    return fmt::format("instance-id: {}\nlocal-hostname: {}\n", v, v);
}

Result<std::string> RenderUserData(const std::string& password, const std::string& networkScriptBase64,
                                   uint64_t sshPort) {
    if (auto st = CheckPassword(password); !st) return Fail(st.error());
    if (!IsBase64Text(networkScriptBase64)) return Fail("网络脚本不是有效的 Base64 文本", ErrorKind::Invalid);
    // The password sits alone on its line inside a literal block, where
    // YAML takes every character as it is; the script is Base64 and the port
    // a number, so no value can change the document's structure.
    return fmt::format(
        R"(#cloud-config
bootcmd:
  - [ /bin/sh, -c, 'if [ ! -f /opt/first_boot_done ]; then rm -f /etc/sysconfig/network-scripts/ifcfg-e* /etc/sysconfig/network-scripts/ifcfg-Wired* /etc/netplan/*.yaml; touch /opt/first_boot_done; fi' ]
  - [ /bin/sh, -c, "echo '{}' | base64 -d > /tmp/set_network.sh" ]
  - [ chmod, +x, /tmp/set_network.sh ]
  - [ /bin/bash, /tmp/set_network.sh ]
chpasswd:
  list: |
    root:{}
  expire: False
ssh_pwauth: True
# 开启 SSH root 登录
runcmd:
  - [ sed, -i, -E, 's/^#?Port .*/Port {}/', /etc/ssh/sshd_config ]
  - [ sed, -i, -E, 's/^#?PermitRootLogin .*/PermitRootLogin yes/', /etc/ssh/sshd_config ]
  - [ /bin/sh, -c, 'systemctl restart sshd || systemctl restart ssh' ]
)",
        networkScriptBase64, password, sshPort);
}

Result<std::string> SeedBuilder::CreateCloudInitIso(const SeedRequest& req) const {
    auto script = RenderNetworkScript(req.Network);
    if (!script) return Failf("生成网络脚本失败: {}", script.error().text());
    const std::string scriptB64 = text::Base64Encode(*script);

    auto dir = layout_.SeedDir(req.VmName);
    if (!dir) return Fail(dir.error());
    if (auto st = MakeDirs(*dir, 0755); !st) return Failf("无法创建 config 目录 {}: {}", *dir, st.error().text());

    const std::string metaPath = *dir + "/meta-data";
    const std::string userPath = *dir + "/user-data";
    const std::string netPath = *dir + "/network-config";
    const std::string isoPath = *dir + "/" + guest::kSeedIsoName;

    auto meta = RenderMetaData(req.HostName);
    if (!meta) return Failf("写入 meta-data 失败: {}", meta.error().text());
    auto work = PrivateDir::Create(*dir);
    if (!work) return Failf("写入 meta-data 失败: {}", work.error().text());
    if (auto st = placeFile(*work, *dir, "meta-data", *meta, 0644); !st)
        return Failf("写入 meta-data 失败: {}", st.error().text());

    auto user = RenderUserData(req.Password, scriptB64, req.SshPort);
    if (!user) return Failf("渲染 user-data 模板失败: {}", user.error().text());
    if (auto st = placeFile(*work, *dir, "user-data", *user, 0600); !st)
        return Failf("写入 user-data 失败: {}", st.error().text());

    if (auto st = placeFile(*work, *dir, "network-config", kNetworkConfig, 0644); !st)
        return Failf("写入 network-config 失败: {}", st.error().text());

    // The image carries the password too.
    const std::string builtIso = work->file(guest::kSeedIsoName);
    if (auto st = prepareImage(builtIso); !st) return Failf("生成 Cloud-init ISO 失败: {}", st.error().text());
    auto run = runGenisoimage(
        options_, {"-output", builtIso, "-volid", "cidata", "-joliet", "-rock", metaPath, userPath, netPath}, "");
    if (!run.error.empty()) return Failf("生成 Cloud-init ISO 失败: {}, 输出: {}", run.error, run.output);
    if (auto st = sealImage(builtIso); !st) return Failf("生成 Cloud-init ISO 失败: {}", st.error().text());
    if (auto st = moveInto(builtIso, isoPath); !st) return Failf("生成 Cloud-init ISO 失败: {}", st.error().text());
    log::Printf("成功生成 Cloud-init ISO: {}", isoPath);
    return isoPath;
}

Status SeedBuilder::RebuildCloudInitISO(const std::string& seedDir, const std::string& scriptBase64) const {
    if (!IsBase64Text(scriptBase64)) return Fail("网络脚本不是有效的 Base64 文本", ErrorKind::Invalid);
    const auto held = locks_->Lock(seedDir);
    const std::string userPath = seedDir + "/user-data";
    auto read = readSeedFile(userPath);
    if (!read) return Failf("读取 user-data 文件失败: {}", read.error().text());
    const std::string original = std::move(*read);

    // Only the Base64 group is replaced, by plain text assembled here: the
    // new script is never read as replacement syntax.
    std::string updated;
    size_t last = 0;
    while (auto m = findEchoLine(original, last)) {
        updated.append(original, last, m->b64Begin - last);
        updated.append(scriptBase64);
        updated.append(original, m->b64End, m->end - m->b64End);
        last = m->end;
    }
    updated.append(original, last);
    if (updated == original)
        log::Write("警告: user-data 替换可能失败！未找到匹配的 echo base64 语句，请检查模板格式。");

    auto work = PrivateDir::Create(seedDir);
    if (!work) return Failf("覆盖写入 user-data 文件失败: {}", work.error().text());
    if (auto st = placeFile(*work, seedDir, "user-data", updated, 0600); !st)
        return Failf("覆盖写入 user-data 文件失败: {}", st.error().text());

    const std::string builtIso = work->file(guest::kSeedIsoName);
    if (auto st = prepareImage(builtIso); !st) return Failf("打包 ISO 失败: {}", st.error().text());
    auto run = runGenisoimage(
        options_,
        {"-output", builtIso, "-volid", "cidata", "-joliet", "-rock", "user-data", "meta-data", "network-config"},
        seedDir);
    if (!run.error.empty()) return Failf("打包 ISO 失败: {}, 输出日志: {}", run.error, run.output);
    if (auto st = sealImage(builtIso); !st) return Failf("打包 ISO 失败: {}", st.error().text());
    if (auto st = installRebuiltImage(builtIso, seedDir + "/" + guest::kSeedIsoName); !st)
        return Failf("打包 ISO 失败: {}", st.error().text());
    return {};
}

Status SeedBuilder::ReSpawnPass(const std::string& name, const std::string& password) const {
    if (auto st = CheckPassword(password); !st) return st;
    auto dir = layout_.SeedDir(name);
    if (!dir) return Fail(dir.error());
    const auto held = locks_->Lock(*dir);

    auto userData = readSeedFile(*dir + "/user-data");
    if (!userData) return Failf("读取原 user-data 失败: {}", userData.error().text());
    const std::string newUserData = ReplaceRootPassword(*userData, password);

    std::optional<std::string> newMetaData;
    if (auto meta = readSeedFile(*dir + "/meta-data"); meta) {
        auto uuid = crypto::NewUuidV4();
        if (!uuid) return Failf("写入 meta-data 失败: {}", uuid.error().text());
        newMetaData = SetInstanceId(*meta, name + "-" + uuid->substr(0, 8));
    }

    // Everything new is made out of the way first; the seed directory only
    // changes once the image exists.
    auto work = PrivateDir::Create(*dir);
    if (!work) return Failf("覆盖写入 user-data 失败: {}", work.error().text());
    const std::string tmpUser = work->file("user-data");
    if (auto st = WriteFile(tmpUser, newUserData, {.mode = 0600, .atomic = false}); !st)
        return Failf("覆盖写入 user-data 失败: {}", st.error().text());
    const std::string tmpMeta = newMetaData ? work->file("meta-data") : *dir + "/meta-data";
    if (newMetaData)
        if (auto st = WriteFile(tmpMeta, *newMetaData, {.mode = 0644, .atomic = false}); !st)
            return Failf("写入 meta-data 失败: {}", st.error().text());

    const std::string builtIso = work->file(guest::kSeedIsoName);
    if (auto st = prepareImage(builtIso); !st)
        return Failf("重新生成 cloud-init iso 失败: {}, 输出: {}", st.error().text(), "");
    auto run = runGenisoimage(options_,
                              {"-output", builtIso, "-volid", "cidata", "-joliet", "-rock", tmpUser, tmpMeta,
                               *dir + "/network-config"},
                              "");
    if (!run.error.empty()) return Failf("重新生成 cloud-init iso 失败: {}, 输出: {}", run.error, run.output);
    if (auto st = sealImage(builtIso); !st)
        return Failf("重新生成 cloud-init iso 失败: {}, 输出: {}", st.error().text(), "");

    if (auto st = moveInto(tmpUser, *dir + "/user-data"); !st)
        return Failf("覆盖写入 user-data 失败: {}", st.error().text());
    if (newMetaData)
        if (auto st = moveInto(tmpMeta, *dir + "/meta-data"); !st)
            return Failf("写入 meta-data 失败: {}", st.error().text());
    if (auto st = installRebuiltImage(builtIso, *dir + "/" + guest::kSeedIsoName); !st)
        return Failf("重新生成 cloud-init iso 失败: {}, 输出: {}", st.error().text(), "");
    return {};
}

}  // namespace vantrel::seed
