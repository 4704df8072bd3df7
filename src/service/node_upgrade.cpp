// NodeService: the agent's self-upgrade.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "core/log.h"
#include "core/process.h"
#include "core/process_text.h"
#include "service/node_service.h"
#include "utils/http/client.h"
#include "utils/node/file_digest.h"
#include "utils/node/private_file.h"
#include "utils/node/tar_extract.h"

namespace vantrel::service {
namespace {

constexpr const char* kBinaryName = "vantrel-server";

node::ExtractLimits extractLimits(uint64_t maxBytes) {
    node::ExtractLimits l;
    l.maxEntryBytes = maxBytes;
    // The archive may carry other files besides the executable.
    l.maxUnpackedBytes = maxBytes > UINT64_MAX / 4 ? UINT64_MAX : maxBytes * 4;
    return l;
}

// Downloads `url` into `file`. The sink's own failure is told apart from a
// failed transfer by the flag it sets.
Status download(const std::string& url, const node::PrivateFile& file, const UpgradeOptions& o) {
    http::ClientOptions copts;
    copts.idleConnections = 0;
    copts.timeouts.connect = std::min<std::chrono::milliseconds>(o.downloadTimeout, std::chrono::seconds(10));
    copts.timeouts.exchange = o.downloadTimeout;
    http::Client client(url, copts);
    bool sinkFailed = false;
    auto write = http::FdSink(file.fd());
    http::BodyReader reader;
    reader.maxBytes = o.maxBytes;
    reader.sink = [&](std::string_view piece) -> Status {
        auto st = write(piece);
        if (!st) sinkFailed = true;
        return st;
    };
    auto reply = client.Send(http::Request::Get(""), &reader);
    if (!reply) {
        if (sinkFailed) return Fail(reply.error().wrap("文件写入中断: "));
        return Fail(reply.error().wrap("下载请求失败: "));
    }
    if (reply->status != 200) return Failf("下载失败，HTTP 状态码: {}", reply->status);
    return {};
}

// Takes the executable out of the archive open at `archiveFd` (read from its
// start) into `targetFd`, flushed to disk.
Status extractInto(int archiveFd, int targetFd, const std::string& targetPath, uint64_t maxBytes) {
    if (::lseek(archiveFd, 0, SEEK_SET) < 0) return FailErrno(errno, "lseek");
    if (auto st = node::ExtractFileFromTarGz(archiveFd, kBinaryName, http::FdSink(targetFd), extractLimits(maxBytes));
        !st)
        return st;
    if (::fsync(targetFd) != 0) return FailErrno(errno, "fsync {}", targetPath);
    log::Write("📦 成功从压缩包中解压出核心程序");
    return {};
}

}  // namespace

Status NodeService::extractBinaryFromTarGz(const std::string& archivePath, const std::string& targetPath) {
    UniqueFd archive(::open(archivePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!archive) return FailErrno(errno, "open {}", archivePath);
    UniqueFd target(::open(targetPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target) return FailErrno(errno, "create {}", targetPath);
    if (auto st = extractInto(archive.get(), target.get(), targetPath, options_.upgrade.maxBytes); !st) {
        target.reset();
        ::unlink(targetPath.c_str());
        return st;
    }
    return {};
}

Status NodeService::PrepareOtaUpgrade(const model::OtaUpgradeRequest& req) {
    std::unique_lock busy(upgradeMutex_, std::try_to_lock);
    if (!busy.owns_lock()) return Fail("已有升级任务正在进行，请稍后再试", ErrorKind::Conflict);
    const auto& o = options_.upgrade;
    if (!http::IsHttpUrl(req.download_url))
        return Failf("下载地址无效，只支持 http 或 https: {}", req.download_url);

    log::Printf("📥 开始从 [{}] 下载升级压缩包...", req.download_url);
    // Every file of the attempt is private and made under a fresh name:
    // neither a second request nor anyone else can swap what is checked
    // for something else. Both are removed on every path but the last.
    auto archive = node::PrivateFile::Create(o.dir, "vantrel-server.tar.gz");
    if (!archive) return Fail(archive.error().wrap("创建临时压缩包失败: "));
    if (auto st = download(req.download_url, *archive, o); !st) return st;
    if (auto st = archive->Sync(); !st) return Fail(st.error().wrap("文件写入中断: "));

    // The digest of the bytes as stored, the same bytes that are unpacked.
    auto digest = node::Md5OfFile(archive->fd());
    if (!digest) return Fail(digest.error().wrap("文件写入中断: "));
    log::Printf("✅ 下载完成 (大小: {} Bytes), 计算 MD5: {}", digest->bytes, digest->md5);
    if (digest->md5 != req.md5) return Failf("MD5 校验不通过！预期: {}, 实际: {}", req.md5, digest->md5);

    auto fresh = node::PrivateFile::Create(o.dir, "vantrel-server.new");
    if (!fresh) return Fail(fresh.error().wrap("解压提取失败: "));
    if (auto st = extractInto(archive->fd(), fresh->fd(), fresh->path(), o.maxBytes); !st)
        return Fail(st.error().wrap("解压提取失败: "));
    if (::fchmod(fresh->fd(), 0755) != 0) {
        const int err = errno;
        return Fail(Error("chmod: " + ErrnoText(err), KindOfErrno(err), err).wrap("赋予执行权限失败: "));
    }
    // One step: the running process keeps its old image, a new start finds
    // the whole new file.
    if (::rename(fresh->path().c_str(), ExecutablePath().c_str()) != 0) {
        const int err = errno;
        return Fail(Error("rename: " + ErrnoText(err), KindOfErrno(err), err).wrap("替换底层二进制文件失败: "));
    }
    fresh->Keep();
    if (auto st = node::SyncDirectory(o.dir); !st) log::Printf("⚠️ 升级目录落盘失败: {}", st.error().text());
    log::Write("🔒 OTA 升级包验证及部署成功！");
    return {};
}

void NodeService::TriggerAsyncRestart() {
    // The job holds what it uses itself: it may outlive this object.
    auto gate = restartGate_;
    const UpgradeOptions o = options_.upgrade;
    auto restart = [gate, o] {
        {
            std::unique_lock lock(gate->mutex);
            if (gate->wake.wait_for(lock, o.restartDelay, [&] { return gate->closing; })) return;
        }
        log::Write(">>> 正在拉起 Systemd 执行自重启指令...");
        if (o.restartCommand.empty()) {
            log::Write("❌ 触发 restart 失败: 未配置重启命令");
            return;
        }
        ProcessOptions p;
        p.argv = o.restartCommand;
        p.timeout = o.restartTimeout;
        p.outputLimit = 64 * 1024;
        // Waited for, so that the child is reaped.
        auto r = RunProcess(p);
        if (!r) {
            log::Printf("❌ 触发 restart 失败: {}", r.error().text());
        } else if (!r->ok()) {
            log::Printf("❌ 触发 restart 失败: {}", ProcessFailureText(*r, o.restartTimeout));
        }
    };
    auto st = general_.Executor().TrySubmit(TaskExecutor::Job{
        std::move(restart), [](std::string_view what) { log::Printf("❌ 触发 restart 失败: {}", what); }});
    if (!st) log::Printf("❌ 触发 restart 失败: {}", st.error().text());
}

}  // namespace vantrel::service
