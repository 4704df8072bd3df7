#pragma once
// The root password inside a guest's seed: the check every password passes
// before it reaches a guest or a seed file, and the two edits of a seed
// refresh (the password line of user-data, the instance id of meta-data).

#include <string>

#include "core/error.h"

namespace vantrel::seed {

// A password is taken literally, on one line of user-data and as one line
// of chpasswd's input inside the guest: bytes that are not UTF-8, line
// breaks (LF, CR, NEL, LS, PS) and every other control character (tab
// included; C0, DEL, C1) are refused, as are U+FFFE and U+FFFF, which YAML
// does not allow in a document. The error never quotes the password:
// "密码不能包含换行符或控制字符" (empty password: "密码不能为空").
Status CheckPassword(const std::string& password);

// `userData` with everything after "root:" replaced by `password`, byte for
// byte, in every line whose first non-blank text is "root:" (a line's own
// end, LF or CRLF, is kept). Nothing in the password has a special meaning.
std::string ReplaceRootPassword(const std::string& userData, const std::string& password);

// `metaData` with the value of its "instance-id:" lines (after the colon and
// any blanks) set to `instanceId`; other lines unchanged.
std::string SetInstanceId(const std::string& metaData, const std::string& instanceId);

}  // namespace vantrel::seed
