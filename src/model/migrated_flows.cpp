#include "model/migrated_flows.h"

#include <fmt/format.h>

namespace vantrel::model {

Result<std::vector<MigratedFlowRecord>> ParseMigratedFlows(std::string_view body) {
    auto j = bind::ParseBody(body);
    if (!j) return Fail(j.error());
    if (!j->is_array()) return Fail("请求体必须是 JSON 数组", ErrorKind::Invalid);
    std::vector<MigratedFlowRecord> out;
    out.reserve(j->size());
    for (size_t i = 0; i < j->size(); ++i) {
        auto rec = bind::FromJsonValue<MigratedFlowRecord>((*j)[i]);
        if (!rec) return Fail(fmt::format("第 {} 条流表记录: {}", i + 1, rec.error().text()), ErrorKind::Invalid);
        out.push_back(std::move(*rec));
    }
    return out;
}

}  // namespace vantrel::model
