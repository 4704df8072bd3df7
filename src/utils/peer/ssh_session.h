#pragma once
// Owners of libssh's session and channel, and the one way a session to a
// peer host is made: TCP with a bounded connect, the host key checked
// against a known-hosts file (only a key recorded there for that host and
// port passes; nothing is ever written to the file), password
// authentication only. The password is handed to libssh in this process
// and goes nowhere else: no program, argument, environment, file or text.
//
// libssh is used blocking. Every wait for the peer (a window to write into,
// output to read, a command's end) is bounded by the session's time-out,
// except the waits of SshChannel::Finish, which poll in short slices so
// that a long-running command may take its time while a stop is noticed.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <libssh/libssh.h>

#include "core/error.h"
#include "core/op_context.h"

namespace vantrel::peer {

struct SshOptions {
    // Host keys of the peers ("[host]:port key-type key" lines for a port
    // other than 22). Empty: libssh's defaults (the user's
    // ~/.ssh/known_hosts and the system-wide file).
    std::string knownHosts;
    std::chrono::seconds timeout{10};  // connect, and each wait for the peer
};

struct SshSessionFree {
    void operator()(ssh_session s) const noexcept;
};

class SshChannel {
public:
    SshChannel() = default;
    explicit SshChannel(ssh_channel c) : channel_(c) {}
    SshChannel(SshChannel&& o) noexcept : channel_(std::exchange(o.channel_, nullptr)) {}
    SshChannel& operator=(SshChannel&& o) noexcept;
    SshChannel(const SshChannel&) = delete;
    SshChannel& operator=(const SshChannel&) = delete;
    ~SshChannel() { reset(); }

    ssh_channel get() const { return channel_; }

    // Starts `command` in the peer's login shell; the error is libssh's text.
    Status Exec(const std::string& command);
    // Writes all of `data` (waiting for the peer's window); the error is
    // libssh's text.
    Status Write(std::string_view data);
    // Ends the command's standard input.
    Status SendEof();

    struct Outcome {
        int exitStatus = -1;  // -1: the peer sent none (killed by a signal, or the channel went)
        std::string stdoutText;
        std::string stderrText;
    };
    // Reads the command's output until its end: the first 64 KiB of each
    // stream are kept. With `ctx`,
    // its end stops the wait (the error is the context's reason).
    Result<Outcome> Finish(const OpContext* ctx = nullptr);

    // Closes and frees the channel (also what the destructor does).
    void reset() noexcept;

private:
    ssh_channel channel_ = nullptr;
};

class SshSession {
public:
    // Connects to `host`:`port` as `user`. Errors: the address's, libssh's
    // connect text, "主机密钥未记录在 known_hosts 中" and its siblings
    // for an unknown, changed or otherwise mismatching key,
    // "密码认证失败: <libssh text>".
    static Result<SshSession> Connect(const SshOptions& options, std::string_view address, const std::string& user,
                                      const std::string& password);

    ssh_session get() const { return session_.get(); }

    // A new session channel, opened; the error is libssh's text.
    Result<SshChannel> OpenChannel();

    // The connection's socket (for a stop request to shut it down from
    // another thread; the session must outlive that use).
    int Socket() const;

private:
    explicit SshSession(ssh_session s) : session_(s) {}
    std::unique_ptr<std::remove_pointer_t<ssh_session>, SshSessionFree> session_;
};

// libssh's text of the session's last error.
std::string SshError(ssh_session s);

}  // namespace vantrel::peer
