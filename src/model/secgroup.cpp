/*
 * Converts rule directions between text and enum, accepting two spellings of each on input but
 * writing only the upper-case one.
 */
#include "model/secgroup.h"

#include <fmt/format.h>

namespace vantrel::model {

// Keep in step with ParseSgDirection, or a text could pass binding and then fail to parse.
const std::vector<std::string>& SgDirectionTexts() {
    static const std::vector<std::string> texts = {"IN", "OUT", "in", "out"};
    return texts;
}

Result<SgDirection> ParseSgDirection(std::string_view text) {
    if (text == "IN" || text == "in") return SgDirection::In;
    if (text == "OUT" || text == "out") return SgDirection::Out;
    return Fail(fmt::format("安全组规则方向无效: \"{}\"，必须是 IN 或 OUT", text), ErrorKind::Invalid);
}

std::string_view SgDirectionText(SgDirection direction) { return direction == SgDirection::In ? "IN" : "OUT"; }

}  // namespace vantrel::model
