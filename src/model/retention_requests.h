#pragma once
// Request record of the bucket retention route.

#include <cstdint>
#include <string>

#include "core/bind.h"

namespace vantrel::model {

// PUT /vm/Retention: {"bucket_name": text, "days": unsigned}; both required,
// so 0 days is refused here (the store itself reads 0 as "kept forever").
struct RetentionRequest {
    std::string bucket_name;
    uint64_t days = 0;

    static const bind::Record<RetentionRequest>& binding() {
        static const bind::Record<RetentionRequest> r{
            bind::Field("bucket_name", &RetentionRequest::bucket_name, bind::Required()),
            bind::Field("days", &RetentionRequest::days, bind::Required()),
        };
        return r;
    }
};

}  // namespace vantrel::model
