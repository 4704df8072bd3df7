#pragma once
// Sends both log channels to a temporary file for the life of the object.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/log.h"

namespace vantrel::test {

class LogCapture {
public:
    LogCapture() {
        char tmpl[] = "/tmp/vantrel-log-XXXXXX";
        fd_ = ::mkstemp(tmpl);
        path_ = tmpl;
        log::SetOutputFdForTesting(fd_);
    }
    ~LogCapture() {
        log::SetOutputFdForTesting(-1);
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    std::string text() const {
        log::Flush();
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace vantrel::test
