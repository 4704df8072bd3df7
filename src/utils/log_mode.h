#pragma once

namespace vantrel::utils {

// true: the standard log discards every later line; false: it writes to
// standard error again and says so.
void SetLogOutputMode(bool mute);

}  // namespace vantrel::utils
