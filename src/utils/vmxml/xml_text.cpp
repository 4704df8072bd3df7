/*
 * Walks a value code point by code point and refuses it at the first bad one; an empty value
 * passes.
 */
#include "utils/vmxml/xml_text.h"

#include "utils/text/utf8.h"

namespace vantrel::vmxml {

Status CheckXmlText(const std::string& value, const char* field) {
    for (size_t i = 0; i < value.size();) {
        auto cp = text::NextCodePoint(value, i);
        if (!cp) return Failf("{} 不是有效的 UTF-8 文本", field);
        if (!text::IsXmlChar(*cp)) return Failf("{} 含有 XML 不允许的字符", field);
    }
    return {};
}

}  // namespace vantrel::vmxml
