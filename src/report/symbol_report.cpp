#include "report/symbol_report.h"

#include "elf/lookup.h"
#include "report/framing.h"
#include "report/report_stream.h"

namespace quorvix {
namespace {

constexpr std::uint16_t kLastOrdinarySectionIndex = 0xfeff;

// `header` is the file header, read once for the whole table.
void write_section_index(ImageContext& ctx, const Elf32_Ehdr& header, std::uint16_t shndx) {
    ReportStream& out = *ctx.report;
    switch (shndx) {
        case SHN_UNDEF: out.write("Section index:\tSHN_UNDEF\n"); return;
        case SHN_ABS: out.write("Section index:\tSHN_ABS\n"); return;
        case SHN_COMMON: out.write("Section index:\tSHN_COMMON\n"); return;
        default: break;
    }
    // An ordinary index names a section header; one that lies outside the
    // file names no section at all.
    if (shndx <= kLastOrdinarySectionIndex &&
        !ctx.image.contains(section_header_offset(header, shndx), sizeof(Elf32_Shdr))) {
        out.write("Section index:\tError!\n");
        return;
    }
    out.write("Section index:\t0x", hex(shndx), "\n");
}

void write_symbol(ImageContext& ctx, const Elf32_Ehdr& header, const Elf32_Sym& symbol) {
    ReportStream& out = *ctx.report;
    if (ctx.symbol_names) out.write("Name:\t", or_null(string_in_table(ctx.image, ctx.symbol_names, symbol.st_name)), "\n");
    else out.write("Name:\t NULL \n");
    out.write("Value:\t0x", hex(symbol.st_value), "\n");
    out.write("Size:\t0x", hex(symbol.st_size), "\n");
    out.write("Bind:\t", or_null(symbol_binding_text(symbol)), "\n");
    out.write("Type:\t", or_null(symbol_type_text(symbol)), "\n");
    out.write("Other:\t0x", hex(symbol.st_other), "\n");
    write_section_index(ctx, header, symbol.st_shndx);
}

}  // namespace

std::optional<std::string_view> symbol_binding_text(const Elf32_Sym& symbol) {
    switch (symbol.binding()) {
        case 0: return "STB_LOCAL";
        case 1:
            // Undefined and common symbols get no binding text even when global.
            if (symbol.st_shndx == SHN_UNDEF || symbol.st_shndx == SHN_COMMON) return std::nullopt;
            return "STB_GLOBAL";
        case 2: return "STB_WEAK";
        default: return std::nullopt;
    }
}

std::optional<std::string_view> symbol_type_text(const Elf32_Sym& symbol) {
    switch (symbol.type()) {
        case 1: return "STT_OBJECT";
        case 2: return "STT_FUNC";
        case 3: return "STT_SECTION";
        case 4: return "STT_FILE";
        default: return std::nullopt;
    }
}

void report_symbols(ImageContext& ctx, const Elf32_Shdr& symbol_table) {
    ReportStream& out = *ctx.report;
    const std::uint32_t count = symbol_table.sh_size >> 4;
    // A linked header outside the file is no string table either.
    const auto linked = section_header_at(ctx.image, symbol_table.sh_link);
    if (linked && linked->sh_type == SHT_STRTAB) ctx.symbol_names = FileOffset{linked->sh_offset};
    else ctx.symbol_names.reset();

    const Elf32_Ehdr header = elf_header(ctx.image);
    out.write(kRuleLine);
    out.write("\nTotal ", signed_decimal(count), " symbols! \n");
    for (std::uint32_t i = 0; i < count; ++i) {
        auto symbol = ctx.image.read_entry<Elf32_Sym>(symbol_table.sh_offset, i);
        if (!symbol) {
            out.write(kDamagedMarker);
            break;
        }
        write_banner(out, i);
        write_symbol(ctx, header, *symbol);
    }
    write_end_banner(out, "symbol end");
}

void report_symbol(ImageContext& ctx, const Elf32_Sym& symbol) { write_symbol(ctx, elf_header(ctx.image), symbol); }

}  // namespace quorvix
