// The faults a test build of the tool can be made to meet, named by CARRYOVER_TEST_FAULT: an
// exception that escapes the run, std::terminate, abort.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

void InjectTestFault() {
    const char* fault = std::getenv("CARRYOVER_TEST_FAULT");
    if (!fault)
        return;
    if (std::strcmp(fault, "bad_alloc") == 0)
        throw std::bad_alloc();
    if (std::strcmp(fault, "terminate") == 0)
        std::terminate();
    if (std::strcmp(fault, "abort") == 0)
        std::abort();
}
