// Test helper for the Windows build: opens <input> the way the tool does and
// prints "same" or "different" for each further path, as the platform layer
// judges whether that path names the opened file.
//
//   same_file_probe <input> <path>...
#include <cstdio>

#include "driver/platform.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: same_file_probe input path...\n", stderr);
        return 2;
    }
    const auto file = quorvix::platform::open_existing_for_update(argv[1]);
    if (!file) {
        std::puts("failed");
        return 1;
    }
    for (int i = 2; i < argc; ++i) std::puts(quorvix::platform::is_same_file(*file, argv[i]) ? "same" : "different");
    quorvix::platform::close_file(*file);
    return 0;
}
