#pragma once
// Commands and file copies on a peer host over SSH (used by the migration):
// each operation opens its own connection to the peer's "host:port" with
// the caller's user and password and closes its channels and the
// connection on every path. Values put into a command line are quoted with
// ShellQuote (remote_command.h).
//
// The copies need only a shell on the peer: the bytes go to `cat` on the
// channel's standard input. A copied file ends with the local file's
// permission bits and is its owner's only while it is written. A copy may
// take an OpContext: its end (a stop request or the deadline) stops the
// stream at once, closes the channel and fails the copy; the partial file
// stays on the peer for the caller to remove.

#include <string>

#include "core/error.h"
#include "core/op_context.h"
#include "utils/peer/ssh_session.h"

namespace vantrel::peer {

// What a copy does with a remote path that is already there.
enum class Overwrite {
    Replace,  // truncated and written over
    Never,    // the copy is refused (ErrorKind::Conflict) and the file untouched
};

class PeerShell {
public:
    explicit PeerShell(SshOptions options) : options_(std::move(options)) {}

    // Runs `command` in the peer's login shell. Errors:
    // "SSH 连接目标机 [<address>] 失败: <cause>", "建立 SSH Session 失败: <cause>",
    // "命令执行失败: <cause>, stderr: <its standard error>" (of kind
    // Conflict when the command exited kExitExists).
    Status RunCommandOnDest(const std::string& address, const std::string& user, const std::string& password,
                            const std::string& command) const;
    // The same, giving the command's standard output (its first 64 KiB).
    Result<std::string> RunCommandOutput(const std::string& address, const std::string& user,
                                         const std::string& password, const std::string& command) const;

    // Streams the local file `local` into `remote` (made with its missing
    // parent directories, or truncated; with Overwrite::Never made
    // exclusively before a byte is sent, and refused with
    // "远程拉起接收进程失败: 目标机上已存在: <remote>" (kind Conflict) when
    // anything is there). Errors: "打开本地文件失败 [<local>]: <cause>",
    // "SSH 连接失败 [<address>]: <cause>", "创建 mkdir session 失败: <cause>",
    // "远程拉起接收进程失败: <cause>" (opening the receiver's channel fails
    // with libssh's text alone; the channel's input needs no further step),
    // "向远程管道写入数据流失败: <cause>", "等待远程进程接收确认失败: <cause>".
    Status CopyLocalFileToRemote(const std::string& address, const std::string& user, const std::string& password,
                                 const std::string& local, const std::string& remote, const OpContext* ctx = nullptr,
                                 Overwrite overwrite = Overwrite::Replace) const;

    // Copies the regular files directly inside `localDir` (not its
    // subdirectories, links or other entries) into `remoteDir`, in
    // directory order, stopping at the first failure: "读取本地目录失败: <cause>",
    // "同步文件 [<name>] 失败: <cause>".
    Status CopyFolderToRemote(const std::string& address, const std::string& user, const std::string& password,
                              const std::string& localDir, const std::string& remoteDir,
                              const OpContext* ctx = nullptr) const;

private:
    SshOptions options_;
};

}  // namespace vantrel::peer
