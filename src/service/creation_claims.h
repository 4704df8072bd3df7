#pragma once
// Guest names and disk paths that creations in flight have claimed.
//
// A creation claims its guest name and every disk path it will make when it
// is accepted and keeps them until its task ends, so that two creations in
// this process can never make the same guest or write the same disk, even
// while both still wait for a work slot.

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"

namespace vantrel::service {

class CreationClaims {
public:
    // Holds the claims of one creation; dropping it releases them.
    class Claim {
    public:
        Claim() = default;
        Claim(Claim&& other) noexcept { *this = std::move(other); }
        Claim& operator=(Claim&& other) noexcept;
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim() { Release(); }
        void Release();

    private:
        friend class CreationClaims;
        CreationClaims* owner_ = nullptr;
        std::string name_;
        std::vector<std::string> paths_;
    };

    // Claims `name` and `paths` together, or nothing. Errors:
    // "虚拟机 <name> 正在创建中，拒绝重复创建",
    // "磁盘 <path> 正被另一台虚拟机的创建任务使用".
    Result<Claim> Take(const std::string& name, const std::vector<std::string>& paths);

private:
    void release(const std::string& name, const std::vector<std::string>& paths);

    std::mutex mutex_;
    std::set<std::string> names_;
    std::set<std::string> paths_;
};

}  // namespace vantrel::service
