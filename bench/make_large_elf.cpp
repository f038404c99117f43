// make_large_elf OUTPUT [SCALE [STYLE [CLASS]]]
//
// Writes a large shared object to OUTPUT: ELF32 ARM with REL relocations,
// or with CLASS elf64 ELF64 x86-64 with RELA relocations. SCALE (default 1)
// multiplies the symbol, relocation and debug-unit counts of the default
// shape: 200,000 dynamic symbols, 500,000 .symtab symbols, 100,000
// relocations, 1,000 sections. STYLE picks the hash tables: sysv (the
// default: DT_HASH), gnu (DT_GNU_HASH) or both; with "-stale" behind it
// (sysv-stale, gnu-stale, both-stale) every second dynamic name is edited
// after the tables were built, so that a rebuild has to rewrite them, with
// "-one" (gnu-one, ...) one name only.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "large_elf.h"

namespace {

bool parse_style(std::string_view text, quorvix::bench::LargeElfShape& shape) {
    using quorvix::bench::HashStyle;
    constexpr std::string_view kStale = "-stale", kOne = "-one";
    shape.stale_names = text.ends_with(kStale);
    shape.one_name_edited = text.ends_with(kOne);
    if (shape.stale_names) text.remove_suffix(kStale.size());
    if (shape.one_name_edited) text.remove_suffix(kOne.size());
    if (text == "sysv")
        shape.hash_style = HashStyle::sysv;
    else if (text == "gnu")
        shape.hash_style = HashStyle::gnu;
    else if (text == "both")
        shape.hash_style = HashStyle::both;
    else
        return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 5) {
        std::fputs("usage: make_large_elf OUTPUT [SCALE [sysv|gnu|both[-stale|-one] [elf32|elf64]]]\n", stderr);
        return 2;
    }
    double scale = 1.0;
    if (argc >= 3) {
        char* end = nullptr;
        scale = std::strtod(argv[2], &end);
        if (end == argv[2] || *end != '\0' || !(scale > 0.0) || scale > 8.0) {
            std::fputs("make_large_elf: SCALE must be a number above 0 and at most 8\n", stderr);
            return 2;
        }
    }
    auto shape = quorvix::bench::LargeElfShape::scaled(scale);
    if (argc >= 4 && !parse_style(argv[3], shape)) {
        std::fputs("make_large_elf: STYLE must be sysv, gnu or both, optionally followed by -stale or -one\n", stderr);
        return 2;
    }
    if (argc == 5) {
        const std::string_view elf_class = argv[4];
        if (elf_class != "elf32" && elf_class != "elf64") {
            std::fputs("make_large_elf: CLASS must be elf32 or elf64\n", stderr);
            return 2;
        }
        shape.elf64 = elf_class == "elf64";
    }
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
                static_cast<unsigned>(shape.elf64 ? bytes[60] | bytes[61] << 8 : bytes[48] | bytes[49] << 8));
    return 0;
}
