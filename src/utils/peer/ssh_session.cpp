/*
 * Wraps libssh sessions and channels with ownership and Status results. Connect validates its
 * input, sets the options, connects, checks the host key and only then logs in. OpenChannel gives
 * a channel for one command, used in the order Exec, any Writes, SendEof, Finish. A channel refers
 * to its session and must be gone before it.
 */
#include "utils/peer/ssh_session.h"

#include <algorithm>

#include "utils/peer/peer_address.h"

namespace vantrel::peer {
namespace {

// Applies to standard output and standard error separately.
constexpr size_t kOutputKept = 64 * 1024;
// Longest single wait in Finish before it looks at the context again.
constexpr int kPollSliceMs = 100;

Status hostKeyKnown(ssh_session s, const std::string& knownHosts) {
    const std::string where = knownHosts.empty() ? std::string("默认 known_hosts") : knownHosts;
    // Only a recorded, matching key passes. An unknown key is refused and not added, so the peer's
    // key must be in known_hosts beforehand.
    switch (ssh_session_is_known_server(s)) {
        case SSH_KNOWN_HOSTS_OK:
            return {};
        case SSH_KNOWN_HOSTS_UNKNOWN:
        case SSH_KNOWN_HOSTS_NOT_FOUND:
            return Fail("主机密钥未记录在 known_hosts 中 (" + where + ")", ErrorKind::Invalid);
        case SSH_KNOWN_HOSTS_CHANGED:
            return Fail("主机密钥与 known_hosts 中的记录不符 (" + where + ")，拒绝连接", ErrorKind::Invalid);
        case SSH_KNOWN_HOSTS_OTHER:
            return Fail("主机密钥类型与 known_hosts 中的记录不符 (" + where + ")，拒绝连接", ErrorKind::Invalid);
        default:
            return Fail("主机密钥校验失败: " + SshError(s));
    }
}

}  // namespace

std::string SshError(ssh_session s) {
    const char* text = s ? ssh_get_error(s) : nullptr;
    // Gives a fixed text for a null session or an empty libssh message, so an error never ends in
    // nothing.
    return text && *text ? std::string(text) : std::string("未知 SSH 错误");
}

void SshSessionFree::operator()(ssh_session s) const noexcept {
    ssh_disconnect(s);
    ssh_free(s);
}

SshChannel& SshChannel::operator=(SshChannel&& o) noexcept {
    if (this != &o) {
        // The channel held so far is closed first, or it would leak. Taking the other's pointer
        // and leaving null there keeps a single owner; the self check stops an object from freeing
        // the channel it is about to keep.
        reset();
        channel_ = std::exchange(o.channel_, nullptr);
    }
    return *this;
}

void SshChannel::reset() noexcept {
    // Makes a repeated call, or one on a moved-from channel, do nothing.
    if (!channel_) return;
    if (ssh_channel_is_open(channel_)) ssh_channel_close(channel_);
    ssh_channel_free(channel_);
    channel_ = nullptr;
}

Status SshChannel::Exec(const std::string& command) {
    // Success means the peer accepted the request, not that the command worked; that is known only
    // from the exit status in Finish.
    if (ssh_channel_request_exec(channel_, command.c_str()) != SSH_OK)
        return Fail(SshError(ssh_channel_get_session(channel_)));
    return {};
}

Status SshChannel::Write(std::string_view data) {
    while (!data.empty()) {
        // The cap of 1 MiB also makes the narrowing to 32 bits lossless. libssh may take less than
        // offered, so the loop advances by the count it returns.
        const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(data.size(), 1 << 20));
        const int n = ssh_channel_write(channel_, data.data(), piece);
        if (n < 0) return Fail(SshError(ssh_channel_get_session(channel_)), ErrorKind::Unavailable);
        // Zero is no progress; trying again without limit could loop forever on a peer that
        // stopped reading.
        if (n == 0) return Fail("等待对端接收数据超时", ErrorKind::Timeout);
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Status SshChannel::SendEof() {
    // Closes only our sending direction, so output and exit status can still be read.
    if (ssh_channel_send_eof(channel_) != SSH_OK)
        return Fail(SshError(ssh_channel_get_session(channel_)), ErrorKind::Unavailable);
    return {};
}

Result<SshChannel::Outcome> SshChannel::Finish(const OpContext* ctx) {
    Outcome out;
    char buf[16384];
    ssh_session session = ssh_channel_get_session(channel_);
    while (true) {
        if (ctx) {
            if (auto ended = ctx->Ended()) return Fail(*ended);
        }
        const int n1 = ssh_channel_read_nonblocking(channel_, buf, sizeof buf, 0);
        if (n1 == SSH_ERROR) return Fail(SshError(session), ErrorKind::Unavailable);
        // Output past the limit is still read but dropped: left unread, it would fill the
        // channel's window and block the command. With 60 KiB kept and 16 KiB arriving, 4 KiB are
        // appended.
        if (n1 > 0 && out.stdoutText.size() < kOutputKept)
            out.stdoutText.append(buf, std::min<size_t>(static_cast<size_t>(n1), kOutputKept - out.stdoutText.size()));
        const int n2 = ssh_channel_read_nonblocking(channel_, buf, sizeof buf, 1);
        if (n2 == SSH_ERROR) return Fail(SshError(session), ErrorKind::Unavailable);
        if (n2 > 0 && out.stderrText.size() < kOutputKept)
            out.stderrText.append(buf, std::min<size_t>(static_cast<size_t>(n2), kOutputKept - out.stderrText.size()));
        // Goes round again while either stream gave data, so the end is tested only after a pass
        // in which both were empty.
        if (n1 > 0 || n2 > 0) continue;
        if (ssh_channel_is_eof(channel_) || !ssh_channel_is_open(channel_)) break;
        if (ssh_channel_poll_timeout(channel_, kPollSliceMs, 0) == SSH_ERROR)
            return Fail(SshError(session), ErrorKind::Unavailable);
    }
    // Stays negative when the peer reported no status, as after a signal.
    out.exitStatus = ssh_channel_get_exit_status(channel_);
    return out;
}

Result<SshSession> SshSession::Connect(const SshOptions& options, std::string_view address, const std::string& user,
                                       const std::string& password) {
    auto addr = ParsePeerAddress(address);
    if (!addr) return Fail(addr.error());
    if (user.empty()) return Fail("SSH 用户名不能为空", ErrorKind::Invalid);
    ssh_session raw = ssh_new();
    if (!raw) return Fail("创建 SSH 会话失败", ErrorKind::Unavailable);
    SshSession s(raw);

    // The peer is reached exactly as given: no ssh_config file (which could
    // name another host, port or a proxy program) is read.
    int no = 0;
    // libssh reads these options through untyped pointers, so the variables must have exactly the
    // types it expects: unsigned int for the port, long for the timeout.
    unsigned int port = static_cast<unsigned int>(addr->port);
    long timeout = static_cast<long>(options.timeout.count());
    // The chain stops at the first option that fails, so the error text read below belongs to that
    // one.
    bool ok = ssh_options_set(raw, SSH_OPTIONS_PROCESS_CONFIG, &no) == 0 &&
              ssh_options_set(raw, SSH_OPTIONS_HOST, addr->host.c_str()) == 0 &&
              ssh_options_set(raw, SSH_OPTIONS_PORT, &port) == 0 &&
              ssh_options_set(raw, SSH_OPTIONS_USER, user.c_str()) == 0 &&
              ssh_options_set(raw, SSH_OPTIONS_TIMEOUT, &timeout) == 0;
    if (ok && !options.knownHosts.empty()) {
        // Only the configured file decides, as for the hypervisor
        // connection to the same peer.
        ok = ssh_options_set(raw, SSH_OPTIONS_KNOWNHOSTS, options.knownHosts.c_str()) == 0 &&
             ssh_options_set(raw, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == 0;
    }
    if (!ok) return Fail("设置 SSH 会话参数失败: " + SshError(raw));

    if (ssh_connect(raw) != SSH_OK) return Fail(SshError(raw), ErrorKind::Unavailable);
    // Must come before authentication, or the password would go to a host whose identity was not
    // yet checked.
    if (auto known = hostKeyKnown(raw, options.knownHosts); !known) return Fail(known.error());
    const int auth = ssh_userauth_password(raw, nullptr, password.c_str());
    // Partial success, where the server wants a further method, is a failure too.
    if (auth != SSH_AUTH_SUCCESS) return Fail("密码认证失败: " + SshError(raw), ErrorKind::Invalid);
    return s;
}

Result<SshChannel> SshSession::OpenChannel() {
    ssh_channel c = ssh_channel_new(get());
    if (!c) return Fail(SshError(get()), ErrorKind::Unavailable);
    // Owned before it is opened, so a failed open still frees it.
    SshChannel channel(c);
    if (ssh_channel_open_session(c) != SSH_OK) return Fail(SshError(get()), ErrorKind::Unavailable);
    return channel;
}

// The descriptor stays the session's: a caller may shut it down to wake a wait but must not close
// it.
int SshSession::Socket() const { return ssh_get_fd(get()); }

}  // namespace vantrel::peer
