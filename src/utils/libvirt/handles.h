#pragma once
// Owners of libvirt handles.
//
// Connection: a shared owner of a virConnectPtr (copies take a libvirt
// reference, the last owner closes it), so that the process-wide connection
// can be replaced while tasks still finish their calls on the old one.
// Domain: a move-only owner of a virDomainPtr, freed with virDomainFree.
// LibvirtText: a string that libvirt allocated, freed with free().

#include <libvirt/libvirt.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

namespace vantrel::libvirt {

class Connection {
public:
    Connection() = default;
    // Takes over one reference (as returned by virConnectOpen*).
    explicit Connection(virConnectPtr p) : p_(p) {}
    ~Connection() { reset(); }
    Connection(const Connection& o) : p_(o.p_) {
        if (p_) virConnectRef(p_);
    }
    Connection& operator=(const Connection& o) {
        if (this != &o) {
            Connection copy(o);
            std::swap(p_, copy.p_);
        }
        return *this;
    }
    Connection(Connection&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Connection& operator=(Connection&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }

    virConnectPtr get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Drops this owner's reference. Returns what virConnectClose returned
    // (-1 on failure, in which case the reference is kept).
    int close() {
        if (!p_) return 0;
        int rc = virConnectClose(p_);
        if (rc >= 0) p_ = nullptr;
        return rc;
    }
    void reset() {
        if (p_) virConnectClose(p_);
        p_ = nullptr;
    }

private:
    virConnectPtr p_ = nullptr;
};

class Domain {
public:
    Domain() = default;
    explicit Domain(virDomainPtr p) : p_(p) {}
    ~Domain() { reset(); }
    Domain(const Domain&) = delete;
    Domain& operator=(const Domain&) = delete;
    Domain(Domain&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Domain& operator=(Domain&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }

    virDomainPtr get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    virDomainPtr release() noexcept { return std::exchange(p_, nullptr); }

    // Frees the handle now; returns virDomainFree's result (0 when empty).
    int free() {
        if (!p_) return 0;
        int rc = virDomainFree(p_);
        p_ = nullptr;
        return rc;
    }
    void reset() { free(); }

private:
    virDomainPtr p_ = nullptr;
};

struct FreeDeleter {
    void operator()(char* p) const noexcept { std::free(p); }
};
using LibvirtText = std::unique_ptr<char, FreeDeleter>;

// Copies a libvirt-allocated string into a std::string and frees it.
inline std::string TakeText(char* p) {
    LibvirtText owned(p);
    return owned ? std::string(owned.get()) : std::string();
}

}  // namespace vantrel::libvirt
