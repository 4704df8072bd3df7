#pragma once
// A background task's body run so that nothing escapes it: an exception
// becomes the task's failure text.

#include <exception>

#include "core/error.h"

namespace vantrel::service {

template <typename F>
Status Guarded(F&& op) {
    try {
        return op();
    } catch (const std::exception& ex) {
        return Failf("系统内部异常: {}", ex.what());
    } catch (...) {
        return Fail("系统内部异常: unknown");
    }
}

}  // namespace vantrel::service
