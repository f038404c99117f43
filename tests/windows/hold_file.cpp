// Test helper for the Windows build: holds a file open, with the access and
// sharing asked for, until its standard input reaches end of file. Prints
// "held" once the file is open, or "failed" when it cannot be opened.
//
//   hold_file <sharing> <path>     sharing: none | read | read-write
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: hold_file none|read|read-write path\n", stderr);
        return 2;
    }
    DWORD sharing = 0;
    if (std::strcmp(argv[1], "read") == 0) {
        sharing = FILE_SHARE_READ;
    } else if (std::strcmp(argv[1], "read-write") == 0) {
        sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
    } else if (std::strcmp(argv[1], "none") != 0) {
        std::fputs("unknown sharing\n", stderr);
        return 2;
    }
    HANDLE file = CreateFileA(argv[2], GENERIC_READ | GENERIC_WRITE, sharing, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::puts("failed");
        return 1;
    }
    std::puts("held");
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    CloseHandle(file);
    return 0;
}
