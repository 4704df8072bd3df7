#pragma once
// Loading the embedded security-group classifier into the kernel.
//
// `SecGroupObjects` owns the loaded object (libbpf) and exposes its two
// programs and seven maps by their names in the object. Both programs are
// loaded as tc classifiers (their section names are not libbpf's own).
// Every load creates every map new and empty (nothing is pinned).
//
// Closing the object only drops this process's handles: programs and maps
// that tc filters use stay in the kernel as long as those filters exist.

#include <bpf/libbpf.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"

namespace vantrel::secgroup {

struct BpfObjectCloser {
    void operator()(bpf_object* o) const { bpf_object__close(o); }
};
using BpfObjectPtr = std::unique_ptr<bpf_object, BpfObjectCloser>;

// Constants of the classifier, fixed when it is loaded.
struct ClassifierOptions {
    // Print every verdict (fast and slow path) into the kernel trace buffer.
    // On, each guarded packet pays a trace print, several times the whole
    // cached-flow decision (bench/secgroup/run measures both), and the
    // host-wide trace buffer fills. Off, the verifier removes the print
    // calls from the loaded programs altogether.
    bool trace = true;
};

class SecGroupObjects {
public:
    // Opens the embedded bytes ("can't load bpf: <cause>" when they do not
    // parse), sets the classifier's constants from `options`, loads programs
    // and maps into the kernel and binds them by name.
    static Result<std::unique_ptr<SecGroupObjects>> Load(const ClassifierOptions& options = {});

    int HandleVmInbound() const { return progInbound_; }
    int HandleVmOutbound() const { return progOutbound_; }

    int ConntrackContainer() const { return conntrackContainer_; }
    int IfindexToSg() const { return ifindexToSg_; }
    int InnerConntrackTpl() const { return innerConntrackTpl_; }
    int SgRuleCountIn() const { return sgRuleCountIn_; }
    int SgRuleCountOut() const { return sgRuleCountOut_; }
    int SgRulesIn() const { return sgRulesIn_; }
    int SgRulesOut() const { return sgRulesOut_; }

    // Names of every map the loaded object created, in object order: the
    // seven declared maps and the read-only data that holds the constants.
    std::vector<std::string> MapNames() const;

private:
    explicit SecGroupObjects(BpfObjectPtr obj) : obj_(std::move(obj)) {}

    BpfObjectPtr obj_;
    int progInbound_ = -1;
    int progOutbound_ = -1;
    int conntrackContainer_ = -1;
    int ifindexToSg_ = -1;
    int innerConntrackTpl_ = -1;
    int sgRuleCountIn_ = -1;
    int sgRuleCountOut_ = -1;
    int sgRulesIn_ = -1;
    int sgRulesOut_ = -1;
};

// Text of a libbpf error code (a negative errno).
std::string BpfErrorText(int err);

}  // namespace vantrel::secgroup
