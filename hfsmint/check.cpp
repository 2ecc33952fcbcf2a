#include "check.h"

#include "messages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace hfsmint {

namespace {

void write_stderr(const char* text, std::size_t length)
{
    while (length > 0) {
        ssize_t done = ::write(2, text, length);
        if (done <= 0)
            return;
        text += done;
        length -= static_cast<std::size_t>(done);
    }
}

} // namespace

void assertion_failed(const char* expression, int line)
{
    char message[512];
    int length = std::snprintf(message, sizeof message, assertion_format, expression, source_name, line);
    if (length > 0)
        write_stderr(message, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof message - 1));
    write_stderr(abnormal_termination, std::strlen(abnormal_termination));
    ::_exit(status_assertion);
}

} // namespace hfsmint
