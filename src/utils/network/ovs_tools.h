#pragma once
// The Open vSwitch command-line tools as the agent runs them.
//
// ovs-vsctl finds the database, and ovs-ofctl a bridge's management socket,
// in the OVS run directory; it is a setting and is given to every run as
// OVS_RUNDIR, so the agent reaches the switch whatever its own environment
// holds.

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/process.h"

namespace vantrel::utils {

struct OvsPrograms {
    std::string vsctl = "ovs-vsctl";
    std::string ofctl = "ovs-ofctl";
    std::string rundir = "/var/run/openvswitch";
    std::chrono::seconds timeout = std::chrono::seconds(60);
    size_t outputLimit = kDefaultOutputLimit;  // bytes of a run's output kept
};

class OvsTools {
public:
    explicit OvsTools(OvsPrograms programs = {}) : programs_(std::move(programs)) {}

    const OvsPrograms& Programs() const { return programs_; }

    // Run ovs-vsctl or ovs-ofctl with `args` (an argument vector, never a
    // shell) and return its standard output. A run that could not start or
    // did not succeed is an error carrying the process error and the tool's
    // own message: "exit status 1: ovs-vsctl: no bridge named br-x".
    Result<std::string> RunOvsVsctl(const std::vector<std::string>& args) const;
    Result<std::string> RunOvsOfctl(const std::vector<std::string>& args) const;

private:
    Result<std::string> run(const std::string& program, const std::vector<std::string>& args) const;

    OvsPrograms programs_;
};

}  // namespace vantrel::utils
