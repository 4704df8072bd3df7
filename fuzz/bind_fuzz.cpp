// The request binding over every request record: any body is decoded or
// refused with an error value (nothing thrown, nothing crashing), and the
// outcome depends only on the JSON value, not on how its text was spelled
// (the body re-serialised gives the same outcome and error text).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bind.h"
#include "fuzz_check.h"
#include "model/disk_requests.h"
#include "model/general_requests.h"
#include "model/network_requests.h"
#include "model/retention_requests.h"
#include "model/secgroup_requests.h"
#include "model/vm_requests.h"

using namespace vantrel;

namespace {

template <typename R>
std::string outcome(std::string_view body) {
    auto r = bind::FromJson<R>(body);
    if (!r) return "error: " + r.error().text();
    if constexpr (std::is_same_v<R, model::CreateVMRequest>) {
        auto st = model::ValidateCreateVMRequest(*r);
        if (!st) return "invalid: " + st.error().text();
    }
    return "ok";
}

template <typename R>
void run(std::string_view body) {
    const std::string first = outcome<R>(body);
    auto parsed = bind::ParseBody(body);
    if (!parsed) {
        FUZZ_CHECK(first.rfind("error: ", 0) == 0, first);
        return;
    }
    const std::string again = outcome<R>(parsed->dump());
    FUZZ_CHECK(first == again, first + " / " + again);
}

using Runner = void (*)(std::string_view);
constexpr Runner kRunners[] = {
    run<model::SetLogReq>,         run<model::SubnetConfig>,     run<model::InterfaceConfig>,
    run<model::NetworkConfig>,     run<model::ConfigIpsReq>,     run<model::AddFlowRequest>,
    run<model::DelFlowRequest>,    run<model::DataDisk>,         run<model::SystemDisk>,
    run<model::DiskInfo>,          run<model::DataDiskRequest>,  run<model::VmBaseInfo>,
    run<model::VncConfig>,         run<model::CreateVMRequest>,  run<model::VmActionRequest>,
    run<model::MountIsoReq>,       run<model::RetentionRequest>, run<model::CreateSecGroupRequest>,
    run<model::ConfigSecGroupReq>, run<model::SecGroupRuleReq>,
};

}  // namespace

// The first byte picks the record, the rest is the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t n = sizeof(kRunners) / sizeof(kRunners[0]);
    kRunners[data[0] % n](std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
}
