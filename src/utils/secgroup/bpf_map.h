#pragma once
// Typed access to one BPF map: the key and value types are fixed once, so a
// call cannot pass a key of the wrong size, and every failure is an Error
// that keeps the errno of the failed call (saved right after it, before
// anything else can change it).
//
// A BpfMap does not own the descriptor; the loaded object (or whoever made
// the map) does and must outlive it.

#include <bpf/bpf.h>

#include <cerrno>
#include <optional>
#include <type_traits>

#include "core/error.h"

namespace vantrel::secgroup {

template <typename K, typename V>
class BpfMap {
    static_assert(std::is_trivially_copyable_v<K> && std::is_trivially_copyable_v<V>,
                  "map keys and values are copied as bytes");

public:
    BpfMap() = default;
    BpfMap(int fd, const char* name) : fd_(fd), name_(name) {}

    int fd() const { return fd_; }
    const char* name() const { return name_; }

    // Creates or replaces the entry (`flags` as the kernel takes them:
    // BPF_ANY, BPF_NOEXIST, BPF_EXIST).
    Status Update(const K& key, const V& value, uint64_t flags = BPF_ANY) const {
        if (bpf_map_update_elem(fd_, &key, &value, flags) != 0) {
            const int err = errno;
            return FailErrno(err, "写入 map {} 失败", name_);
        }
        return {};
    }

    // The entry's value; no entry is std::nullopt, not an error.
    Result<std::optional<V>> Lookup(const K& key) const {
        V value{};
        if (bpf_map_lookup_elem(fd_, &key, &value) != 0) {
            const int err = errno;
            if (err == ENOENT) return std::optional<V>();
            return FailErrno(err, "读取 map {} 失败", name_);
        }
        return std::optional<V>(value);
    }

    // Removes the entry; no entry fails with ENOENT (ErrorKind::NotFound).
    Status Delete(const K& key) const {
        if (bpf_map_delete_elem(fd_, &key) != 0) {
            const int err = errno;
            return FailErrno(err, "删除 map {} 的条目失败", name_);
        }
        return {};
    }

private:
    int fd_ = -1;
    const char* name_ = "";
};

}  // namespace vantrel::secgroup
