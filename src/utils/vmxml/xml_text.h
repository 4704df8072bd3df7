#pragma once
// Values put into libvirt's documents.

#include <string>

#include "core/error.h"

namespace vantrel::vmxml {

// The document is UTF-8 and XML 1.0 has no representation for control
// characters, surrogates, U+FFFE and U+FFFF, not even as character
// references: a value holding one would make the whole document unreadable
// to libvirt. `field` names the value in the refusal.
Status CheckXmlText(const std::string& value, const char* field);

}  // namespace vantrel::vmxml
