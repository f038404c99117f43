#include "driver/messages.h"

#include <cstring>

#include "elf/records.h"
#include "report/terminal_text.h"

namespace quorvix {

void print_line(std::FILE* stream, std::string_view text) {
    for_each_terminal_piece(text, [&](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), stream); });
    std::fputc('\n', stream);
}

void print_detail(std::string_view file, std::string_view reason) {
    // Where both streams go to one pipe or file, the line it explains comes
    // first.
    std::fflush(stdout);
    print_line(stderr, "quorvix: " + std::string(file) + ": " + std::string(reason));
}

std::string identity_refusal_reason(const Image& image, Reader reader) {
    const auto header = image.read<Elf32_Ehdr>(0);
    if (!header || std::memcmp(header->e_ident,
                               "\x7f"
                               "ELF",
                               4) != 0)
        return "not an ELF file";
    // The identification bytes: 4 the class (1: 32-bit, 2: 64-bit), 6 the
    // version of the format (1).
    const unsigned elf_class = header->e_ident[4];
    const unsigned version = header->e_ident[6];
    // The edit commands read 64-bit files; the report and -hash do not.
    if (elf_class == 2 && reader == Reader::report) {
        return "a 64-bit ELF file (the report reads 32-bit files; -gnuhash and -rename accept it)";
    }
    if (elf_class == 2 && reader == Reader::hash_rebuild) {
        return "a 64-bit ELF file (-hash reads 32-bit files; -gnuhash and -rename accept it)";
    }
    if (elf_class != 1 && elf_class != 2) {
        return "an ELF file of no known class (byte 4 is " + std::to_string(elf_class) + ")";
    }
    if (version != 1) return "an ELF file of no known version (byte 6 is " + std::to_string(version) + ")";
    return "not a 32-bit ELF file";
}

}  // namespace quorvix
