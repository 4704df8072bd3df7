/*
 * Reserves guest names and disk paths in two mutex-guarded sets and hands out a move-only claim
 * that takes them out again when it ends.
 */
#include "service/creation_claims.h"

#include <fmt/format.h>

namespace vantrel::service {

CreationClaims::Claim& CreationClaims::Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        Release();
        owner_ = other.owner_;
        name_ = std::move(other.name_);
        paths_ = std::move(other.paths_);
        // Leaves the source nothing to release; Take's local claim dies while mutex_ is still
        // held, and release would lock it again.
        other.owner_ = nullptr;
    }
    return *this;
}

void CreationClaims::Claim::Release() {
    if (owner_) {
        owner_->release(name_, paths_);
        owner_ = nullptr;
    }
}

Result<CreationClaims::Claim> CreationClaims::Take(const std::string& name, const std::vector<std::string>& paths) {
    std::lock_guard lock(mutex_);
    // Both checks come before the first insert, so a refusal changes neither set.
    if (names_.contains(name)) return Failf("虚拟机 {} 正在创建中，拒绝重复创建", name);
    for (const auto& p : paths)
        if (paths_.contains(p)) return Failf("磁盘 {} 正被另一台虚拟机的创建任务使用", p);
    names_.insert(name);
    paths_.insert(paths.begin(), paths.end());
    Claim claim;
    claim.owner_ = this;
    claim.name_ = name;
    claim.paths_ = paths;
    return claim;
}

void CreationClaims::release(const std::string& name, const std::vector<std::string>& paths) {
    std::lock_guard lock(mutex_);
    names_.erase(name);
    // A path listed twice was stored once; erasing it again does nothing.
    for (const auto& p : paths) paths_.erase(p);
}

}  // namespace vantrel::service
