// make_large_elf OUTPUT [SCALE]
//
// Writes a large ELF32 ARM shared object to OUTPUT. SCALE (default 1)
// multiplies the symbol, relocation and debug-unit counts of the default
// shape: 200,000 dynamic symbols, 500,000 .symtab symbols, 100,000 REL
// entries, 1,000 sections.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "large_elf.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fputs("usage: make_large_elf OUTPUT [SCALE]\n", stderr);
        return 2;
    }
    double scale = 1.0;
    if (argc == 3) {
        char* end = nullptr;
        scale = std::strtod(argv[2], &end);
        if (end == argv[2] || *end != '\0' || !(scale > 0.0) || scale > 8.0) {
            std::fputs("make_large_elf: SCALE must be a number above 0 and at most 8\n", stderr);
            return 2;
        }
    }
    const auto shape = quorvix::bench::LargeElfShape::scaled(scale);
    const auto bytes = quorvix::bench::make_large_elf(shape);
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) {
        std::fprintf(stderr, "make_large_elf: cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%s: %zu bytes, %u dynamic symbols, %u symbols, %u relocations, %u sections\n", argv[1], bytes.size(),
                shape.dynamic_symbols, shape.symbols, shape.relocations,
                static_cast<unsigned>(bytes[48] | bytes[49] << 8));
    return 0;
}
