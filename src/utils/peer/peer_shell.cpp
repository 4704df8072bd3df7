/*
 * Turns a command or a file copy into an ordered run of SSH channels. A command takes one channel:
 * start it, end its input, then collect output and exit status. A file copy uses one connection
 * for up to three channels in turn: make the parent directory, optionally claim the path, then
 * stream the bytes into a receiving command. CopyAbort ties the caller's context to that
 * connection's socket, and a folder copy repeats the single-file copy for each name it collected.
 */
#include "utils/peer/peer_shell.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/unique_fd.h"
#include "utils/peer/remote_command.h"

namespace vantrel::peer {
namespace {

// Upper bound of one read and one channel write, and so of the data handled between two looks at
// the context.
constexpr size_t kCopyPiece = 256 * 1024;

std::string exitText(const SshChannel::Outcome& out) {
    // A negative status means the peer sent none, so it must not be printed as if the command had
    // returned it.
    if (out.exitStatus < 0) return "远程命令未报告退出码 (可能被信号终止)";
    return fmt::format("远程命令退出码 {}", out.exitStatus);
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// Ends a copy when its context ends: a stop request shuts the connection's
// socket down from the requesting thread, which wakes any wait of libssh on
// it at once; a passed deadline is noticed between pieces and does the
// same. Declared after the session it guards, so it goes first.
class CopyAbort {
public:
    CopyAbort(const OpContext* ctx, int socket) : ctx_(ctx), socket_(socket) {
        // If the stop was requested before this point, the callback runs right here in the
        // constructor. Its destructor waits for a callback running in another thread, so the
        // shutdown cannot hit a descriptor number that was closed and reused. The socket is only
        // shut down, never closed, because the session still owns it.
        if (ctx_) stop_.emplace(ctx_->Stop(), std::function<void()>([s = socket_] { ::shutdown(s, SHUT_RDWR); }));
    }

    // The context's reason, with the connection shut, once it ended.
    std::optional<Error> Ended() const {
        if (!ctx_) return std::nullopt;
        auto ended = ctx_->Ended();
        if (ended) ::shutdown(socket_, SHUT_RDWR);
        return ended;
    }

    // `err`, or the context's end when that is why the step failed.
    Error Cause(const Error& err) const {
        // After a shutdown libssh reports a plain connection error. Asking the context first lets
        // the caller see the stop or deadline, with its kind, instead of that side effect.
        if (auto ended = Ended()) return Error("传输被中止: " + ended->text(), ended->kind());
        return err;
    }

private:
    const OpContext* ctx_;
    int socket_;
    std::optional<std::stop_callback<std::function<void()>>> stop_;
};

// Reads up to `want` bytes, going on after interruptions; 0 at end of file.
ssize_t readSome(int fd, char* buf, size_t want) {
    while (true) {
        const ssize_t n = ::read(fd, buf, want);
        // A short count is returned as it is; the copy loop adds up what it really got.
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace

Status PeerShell::RunCommandOnDest(const std::string& address, const std::string& user, const std::string& password,
                                   const std::string& command) const {
    if (auto out = RunCommandOutput(address, user, password, command); !out) return Fail(out.error());
    return {};
}

Result<std::string> PeerShell::RunCommandOutput(const std::string& address, const std::string& user,
                                                const std::string& password, const std::string& command) const {
    // The session is declared before the channel, so the channel is destroyed first on every
    // return, while its session still exists.
    auto session = SshSession::Connect(options_, address, user, password);
    if (!session) return Fail(session.error().wrap(fmt::format("SSH 连接目标机 [{}] 失败: ", address)));
    auto channel = session->OpenChannel();
    if (!channel) return Fail(channel.error().wrap("建立 SSH Session 失败: "));
    if (auto st = channel->Exec(command); !st) return Failf("命令执行失败: {}, stderr: ", st.error().text());
    // Ends the command's standard input at once; one that reads its input would otherwise wait for
    // data that never comes.
    if (auto st = channel->SendEof(); !st) return Failf("命令执行失败: {}, stderr: ", st.error().text());
    auto out = channel->Finish();
    if (!out) return Failf("命令执行失败: {}, stderr: ", out.error().text());
    // A missing exit status (negative) counts as failure too. kExitExists gets its own kind so
    // that callers can tell "already there" from other failures without reading the text.
    if (out->exitStatus != 0)
        return Fail(fmt::format("命令执行失败: {}, stderr: {}", exitText(*out), trimmed(out->stderrText)),
                    out->exitStatus == kExitExists ? ErrorKind::Conflict : ErrorKind::Generic);
    return out->stdoutText;
}

Status PeerShell::CopyLocalFileToRemote(const std::string& address, const std::string& user,
                                        const std::string& password, const std::string& local,
                                        const std::string& remote, const OpContext* ctx, Overwrite overwrite) const {
    log::Write("要传输的本地文件路径为：" + local);
    log::Write("存放到的目标路径为：" + remote);

    UniqueFd file(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return FailErrno(errno, "打开本地文件失败 [{}]", local);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return FailErrno(errno, "打开本地文件失败 [{}]", local);
    // Opening a directory read-only succeeds, so it has to be refused here rather than at the
    // first read.
    if (S_ISDIR(st.st_mode)) return Fail(fmt::format("打开本地文件失败 [{}]: 是一个目录", local), ErrorKind::Invalid);
    // A regular file is sent with the size it has now, and the peer checks
    // it got that many bytes; other files (a pipe) are sent to their end.
    const std::optional<uint64_t> size =
        S_ISREG(st.st_mode) ? std::optional<uint64_t>(static_cast<uint64_t>(st.st_size)) : std::nullopt;

    // Connecting does not take the context. A stop or deadline that comes meanwhile is noticed by
    // the check after it, before any command runs on the peer.
    auto session = SshSession::Connect(options_, address, user, password);
    if (!session) return Fail(session.error().wrap(fmt::format("SSH 连接失败 [{}]: ", address)));
    const CopyAbort abort(ctx, session->Socket());
    if (auto ended = abort.Ended()) return Fail(abort.Cause(*ended).wrap("向远程管道写入数据流失败: "));

    log::Write("开始检查检查远程目录是否存在");
    std::string parent = std::filesystem::path(remote).parent_path().string();
    // "/data/vm/a.img" gives "/data/vm"; a bare "a.img" has no parent and means the login shell's
    // working directory.
    if (parent.empty()) parent = ".";
    {
        auto mk = session->OpenChannel();
        if (!mk) return Fail(abort.Cause(mk.error()).wrap("创建 mkdir session 失败: "));
        // Each step runs only when the one before succeeded, so `made` keeps the first failure.
        Status made = mk->Exec(MakeDirCommand(parent));
        if (made) made = mk->SendEof();
        if (made) {
            auto out = mk->Finish(ctx);
            if (!out) {
                made = Fail(out.error());
            } else if (out->exitStatus != 0) {
                made = Failf("{}, stderr: {}", exitText(*out), trimmed(out->stderrText));
            }
        }
        // Only logged: if the directory really is missing, claiming or receiving the file fails
        // next and reports it.
        if (!made)
            log::Printf("⚠️ 警告: 远程创建目录可能失败 (不影响后续重试): {}",
                        abort.Cause(made.error()).text());
    }
    // The warning above also swallows a context that ended during mkdir, so the end is checked
    // again here before the target path is touched.
    if (auto ended = abort.Ended()) return Fail(abort.Cause(*ended).wrap("向远程管道写入数据流失败: "));

    if (overwrite == Overwrite::Never) {
        // The path is ours before a byte goes: another copy to it fails
        // here, and this one never writes over what that one made.
        auto claim = session->OpenChannel();
        if (!claim) return Fail(abort.Cause(claim.error()).wrap("远程拉起接收进程失败: "));
        Status claimed = claim->Exec(ClaimFileCommand(remote));
        if (claimed) claimed = claim->SendEof();
        if (!claimed) return Fail(abort.Cause(claimed.error()).wrap("远程拉起接收进程失败: "));
        auto out = claim->Finish(ctx);
        if (!out) return Fail(abort.Cause(out.error()).wrap("远程拉起接收进程失败: "));
        // Tested before the general non-zero case, which would lose the Conflict kind.
        if (out->exitStatus == kExitExists)
            return Fail(fmt::format("远程拉起接收进程失败: 目标机上已存在: {}", remote), ErrorKind::Conflict);
        if (out->exitStatus != 0)
            return Failf("远程拉起接收进程失败: {}, stderr: {}", exitText(*out), trimmed(out->stderrText));
    }

    log::Write("目录检查/创建完毕，开始建立数据传输通道");
    auto rx = session->OpenChannel();
    if (!rx) return Fail(abort.Cause(rx.error()));
    // After a claim this opens the empty file just made, so its truncation destroys no one's data.
    // The mode is passed with its file type bits, which ReceiveFileCommand masks off.
    if (auto started = rx->Exec(ReceiveFileCommand(remote, st.st_mode, size)); !started)
        return Fail(abort.Cause(started.error()).wrap("远程拉起接收进程失败: "));

    log::Write("进行流式传输");
    std::vector<char> buf(kCopyPiece);
    uint64_t sent = 0;
    // With a known size the loop stops at that count, so a file that grows meanwhile is sent only
    // up to its first size; an empty file sends nothing. A 600 KiB file goes as reads of at most
    // 256, 256 and 88 KiB. Without a size only end of file stops it.
    while (!size || sent < *size) {
        if (auto ended = abort.Ended()) return Fail(abort.Cause(*ended).wrap("向远程管道写入数据流失败: "));
        size_t want = buf.size();
        if (size) want = static_cast<size_t>(std::min<uint64_t>(want, *size - sent));
        const ssize_t n = readSome(file.get(), buf.data(), want);
        if (n < 0)
            return Fail(abort.Cause(Error(fmt::format("读取本地文件失败: {}", ErrnoText(errno))))
                            .wrap("向远程管道写入数据流失败: "));
        // For a sized file this is an early end: the promised count can no longer be reached, so
        // the copy fails here with both numbers. For a pipe it is the normal end.
        if (n == 0) {
            if (size)
                return Fail(
                    abort.Cause(Error(fmt::format("本地文件在传输中变短: 已读 {} 字节, 应为 {} 字节", sent, *size)))
                        .wrap("向远程管道写入数据流失败: "));
            break;
        }
        if (auto w = rx->Write(std::string_view(buf.data(), static_cast<size_t>(n))); !w)
            return Fail(abort.Cause(w.error()).wrap("向远程管道写入数据流失败: "));
        sent += static_cast<uint64_t>(n);
    }
    // The receiving `cat` finishes only at end of input; without this, Finish would wait for an
    // exit that does not come.
    if (auto eof = rx->SendEof(); !eof) return Fail(abort.Cause(eof.error()));
    auto out = rx->Finish(ctx);
    if (!out) return Fail(abort.Cause(out.error()).wrap("等待远程进程接收确认失败: "));
    // Zero means the whole chain passed on the peer: writing, the size check if there was one, and
    // the final chmod. Sending every byte is not yet success.
    if (out->exitStatus != 0)
        return Failf("等待远程进程接收确认失败: {}, stderr: {}", exitText(*out), trimmed(out->stderrText));
    return {};
}

Status PeerShell::CopyFolderToRemote(const std::string& address, const std::string& user, const std::string& password,
                                     const std::string& localDir, const std::string& remoteDir,
                                     const OpContext* ctx) const {
    // Names are collected first and the directory is closed before any connection is made, so a
    // long transfer does not hold it open. Files added later are not picked up.
    std::vector<std::string> names;
    {
        DIR* dir = ::opendir(localDir.c_str());
        if (!dir) return FailErrno(errno, "读取本地目录失败: {}", localDir);
        std::unique_ptr<DIR, int (*)(DIR*)> owner(dir, ::closedir);
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared before each call so that a value left by other calls is not taken for a
        // read error.
        errno = 0;
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            // Only regular files that are entries of their own: no
            // subdirectory, and no link that could lead out of the folder.
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                return FailErrno(errno, "读取本地目录失败: {}", (std::filesystem::path(localDir) / name).string());
            }
            if (S_ISREG(st.st_mode)) names.push_back(name);
            errno = 0;
        }
        if (errno != 0) return FailErrno(errno, "读取本地目录失败: {}", localDir);
    }
    // A failure leaves the files copied before it on the peer. With no names there is no
    // connection at all and the result is success.
    for (const auto& name : names) {
        const std::string local = (std::filesystem::path(localDir) / name).string();
        const std::string remote = (std::filesystem::path(remoteDir) / name).string();
        if (auto st = CopyLocalFileToRemote(address, user, password, local, remote, ctx); !st)
            return Fail(st.error().wrap(fmt::format("同步文件 [{}] 失败: ", name)));
    }
    return {};
}

}  // namespace vantrel::peer
