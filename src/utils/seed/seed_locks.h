#pragma once
// One lock per seed directory. Every read-modify-write of a guest's seed
// (the network script's rebuild, the password refresh) holds the lock of
// its directory, so that neither loses the other's change.

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace vantrel::seed {

class SeedLocks {
public:
    // Held while alive; released by its destructor.
    class Guard {
    public:
        Guard(SeedLocks& locks, std::string key);
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        SeedLocks& locks_;
        std::string key_;
    };

    Guard Lock(const std::string& key) { return Guard(*this, key); }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::set<std::string> held_;
};

}  // namespace vantrel::seed
