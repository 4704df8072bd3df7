/*
 * Sorts libvirt's error codes into the agent's error kinds and sends libvirt's own messages to the
 * log. LastError reads the error that libvirt keeps for each thread, so call it on the thread
 * whose call failed and before another libvirt call replaces it.
 */
#include "utils/libvirt/error.h"

#include <libvirt/virterror.h>

#include <mutex>

#include "core/log.h"

namespace vantrel::libvirt {
namespace {

ErrorKind kindOf(int code) {
    switch (code) {
        case VIR_ERR_NO_DOMAIN:
        case VIR_ERR_NO_DOMAIN_SNAPSHOT:
        case VIR_ERR_NO_STORAGE_VOL:
            return ErrorKind::NotFound;
        case VIR_ERR_NO_CONNECT:
        case VIR_ERR_RPC:
        case VIR_ERR_SYSTEM_ERROR:
        case VIR_ERR_AUTH_FAILED:
        case VIR_ERR_AUTH_UNAVAILABLE:
            return ErrorKind::Unavailable;
        // The guest's present state forbids the call, for instance one that needs it running, so
        // this is a conflict and not a bad argument.
        case VIR_ERR_OPERATION_INVALID:
            return ErrorKind::Conflict;
        case VIR_ERR_XML_ERROR:
        case VIR_ERR_XML_DETAIL:
        case VIR_ERR_INVALID_ARG:
        case VIR_ERR_CONFIG_UNSUPPORTED:
            return ErrorKind::Invalid;
        case VIR_ERR_OPERATION_TIMEOUT:
        case VIR_ERR_AGENT_UNRESPONSIVE:
            return ErrorKind::Timeout;
        default:
            return ErrorKind::Generic;
    }
}

void logError(void*, virErrorPtr err) {
    if (!err || !err->message) return;
    log::Printf("libvirt: {}", err->message);
}

}  // namespace

Error LastError() {
    virErrorPtr err = virGetLastError();
    if (!err) return Error("未知的 libvirt 错误");
    return Error(err->message ? err->message : "未知的 libvirt 错误", kindOf(err->code));
}

void InstallErrorHandler() {
    static std::once_flag once;
    std::call_once(once, [] { virSetErrorFunc(nullptr, logError); });
}

}  // namespace vantrel::libvirt
