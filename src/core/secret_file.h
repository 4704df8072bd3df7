#pragma once
// Files that hold a secret (the settings file with its tokens, the node
// credential file, key files) should be readable by their owner and group
// only. The agent does not change an operator's files; it says so at
// start-up.

#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// The warning for `path` (holding `what`) when other users may read it
// (the permission bit o+r of the file a link leads to); nothing when they
// may not, or when there is no such file (the step that reads it reports
// that).
std::optional<std::string> SecretFileWarning(const std::string& path, std::string_view what);

}  // namespace vantrel
