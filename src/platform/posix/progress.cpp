#include "platform/progress.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace carryover {

namespace {

// What the earlier looks added themselves: one read call each, and the bytes it returned. The
// counters a look reads do not yet hold its own read.
std::atomic<unsigned long long> ownLooks{0};

unsigned long long Field(const char* text, const char* name) {
    const char* at = std::strstr(text, name);
    return at ? std::strtoull(at + std::strlen(name), nullptr, 10) : 0;
}

} // namespace

// rchar and wchar count every byte read and written, syscr and syscw every read and write call.
unsigned long long ProcessIoCount() {
    char text[1024] = {};
    const int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return 0;
    const unsigned long long total = Field(text, "rchar: ") + Field(text, "wchar: ") +
                                     Field(text, "syscr: ") + Field(text, "syscw: ");
    const unsigned long long before = ownLooks.fetch_add(static_cast<unsigned long long>(got) + 1);
    return total - before;
}

void EndProcessNow(int code) {
    _exit(code);
}

} // namespace carryover
