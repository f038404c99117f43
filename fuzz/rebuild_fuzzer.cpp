// libFuzzer entry point: the rebuild harness; a broken promise is a finding.
#include <cstdio>
#include <cstdlib>

#include "harnesses.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const auto broken = quorvix::fuzz::fuzz_rebuild(data, size)) {
        std::fprintf(stderr, "quorvix rebuild harness: %s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
