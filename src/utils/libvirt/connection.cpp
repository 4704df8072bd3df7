/*
 * Provides a cached connection to the local hypervisor and uncached ones to peer hosts. The local
 * one lives in conn_, which is read and replaced only under mutex_; GetConnWithPass does not touch
 * it and so takes no lock. For a peer, PeerUri checks and builds the address, and authCallback
 * then answers libvirt's questions from a PassCreds that lives on the caller's stack while the
 * connection is opened.
 */
#include "utils/libvirt/connection.h"

#include <libvirt/virterror.h>

#include <cctype>
#include <cstring>

#include "core/log.h"
#include "utils/libvirt/error.h"

namespace vantrel::libvirt {
namespace {

bool isUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Works byte by byte, so an @ becomes %40, a slash %2F, and a multi-byte character one escape per
// byte.
std::string percentEncode(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (isUnreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// PeerUri puts the address into the URI without encoding it, so characters with a meaning there,
// such as / @ and ?, must be refused here. The colon is let through for IPv6 literals.
bool validHost(const std::string& h) {
    if (h.empty() || h.size() > 253) return false;
    for (unsigned char c : h)
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':')) return false;
    return true;
}

// Borrows both strings, which must outlive the open call. A fresh object is needed for each
// connection, since passwordGiven is never set back.
struct PassCreds {
    const std::string* user;
    const std::string* password;
    bool passwordGiven = false;
};

// Answers the user name and the password; the password only once. libvirt's
// SSH transport asks again after a refused password, and the peer's SSH
// server ends the session after a few refusals while libvirt goes on
// waiting on it: a second request for the password fails the connection.
int authCallback(virConnectCredentialPtr cred, unsigned int ncred, void* data) {
    auto* creds = static_cast<PassCreds*>(data);
    for (unsigned int i = 0; i < ncred; ++i) {
        const std::string* answer = nullptr;
        if (cred[i].type == VIR_CRED_AUTHNAME) {
            answer = creds->user;
        } else if (cred[i].type == VIR_CRED_PASSPHRASE) {
            if (creds->passwordGiven) return -1;
            creds->passwordGiven = true;
            answer = creds->password;
        } else {
            continue;  // host-key prompts and the like stay unanswered
        }
        // libvirt frees the answer itself, so it must get a malloc'ed copy and not a pointer into
        // the caller's string.
        cred[i].result = strdup(answer->c_str());
        if (!cred[i].result) return -1;
        cred[i].resultlen = static_cast<unsigned int>(answer->size());
    }
    return 0;
}

}  // namespace

Hypervisor::Hypervisor(LibvirtOptions options) : options_(std::move(options)) {}

// Members are destroyed after this body, so the connection is dropped while loop_ still exists.
Hypervisor::~Hypervisor() {
    std::lock_guard lock(mutex_);
    conn_.reset();
}

Result<Connection> Hypervisor::GetLibvirtConn() {
    std::lock_guard lock(mutex_);
    if (conn_) {
        // The check gives 0 for a dead connection and -1 when it fails itself; both lead to a
        // reconnection.
        if (virConnectIsAlive(conn_.get()) == 1) return conn_;
        log::Write("libvirt 连接已失效，准备重连...");
        conn_.reset();
    }
    log::Write("正在建立新的 libvirt 持久化连接...");
    virConnectPtr p = virConnectOpen(options_.uri.c_str());
    // conn_ is still empty here, so the next call tries to open again.
    if (!p) return Fail("无法连接到底层虚拟化服务", ErrorKind::Unavailable);
    conn_ = Connection(p);
    return conn_;
}

void Hypervisor::CloseLibvirtConn() {
    std::lock_guard lock(mutex_);
    if (!conn_) return;
    log::Write("正在关闭 libvirt 持久化连接...");
    if (conn_.close() < 0) log::Printf("关闭 libvirt 连接失败: {}", LastError().text());
}

Result<std::string> PeerUri(const std::string& address, const std::string& user, const std::string& knownHosts) {
    if (!validHost(address)) return Fail("目标机地址无效: " + address, ErrorKind::Invalid);
    if (user.empty()) return Fail("目标机用户名不能为空", ErrorKind::Invalid);
    // An IPv6 literal needs brackets in a URI authority.
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    // The query already begins here, which is why the known-hosts part below is joined with an
    // ampersand.
    std::string uri = "qemu+libssh://" + percentEncode(user) + "@" + host + "/system?sshauth=password";
    if (!knownHosts.empty()) uri += "&known_hosts=" + percentEncode(knownHosts);
    return uri;
}

Result<Connection> Hypervisor::GetConnWithPass(const std::string& address, const std::string& user,
                                               const std::string& password) const {
    auto uri = PeerUri(address, user, options_.knownHosts);
    if (!uri) return Fail(uri.error().wrap("无法通过密码连接到目标机: "));
    // Pointers to the parameters are enough, as the open call below runs the callback before it
    // returns.
    PassCreds creds{&user, &password, false};
    int types[] = {VIR_CRED_AUTHNAME, VIR_CRED_PASSPHRASE};
    virConnectAuth auth{types, 2, authCallback, &creds};
    virConnectPtr p = virConnectOpenAuth(uri->c_str(), &auth, 0);
    if (!p) return Fail(LastError().wrap("无法通过密码连接到目标机: "));
    return Connection(p);
}

}  // namespace vantrel::libvirt
