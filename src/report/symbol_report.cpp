#include "report/symbol_report.h"

#include "elf/lookup.h"
#include "report/block_writer.h"
#include "report/framing.h"
#include "report/report_stream.h"

namespace quorvix {
namespace {

constexpr std::uint16_t kLastOrdinarySectionIndex = 0xfeff;

// Everything a symbol's block shows but its name: at most this many bytes,
// the banner included.
constexpr std::size_t kSymbolBlockMost = 256;

// How far ahead of the symbol being written the name of a later one is
// fetched.
constexpr std::size_t kNamesAhead = 16;

// What the section index line says besides a number: an index that lies
// outside the file names no section at all.
enum class IndexText { undefined, absolute, common, error, number };

// `header` is the file header, read once for the whole table.
IndexText section_index_text(const ImageContext& ctx, const Elf32_Ehdr& header, std::uint16_t shndx) {
    switch (shndx) {
        case SHN_UNDEF: return IndexText::undefined;
        case SHN_ABS: return IndexText::absolute;
        case SHN_COMMON: return IndexText::common;
        default: break;
    }
    if (shndx <= kLastOrdinarySectionIndex &&
        !ctx.image.contains(section_header_offset(header, shndx), sizeof(Elf32_Shdr))) {
        return IndexText::error;
    }
    return IndexText::number;
}

// The Bind and Type texts, kept 16 bytes wide so that each is written as
// a fixed-size copy; a value without a text of its own shows the absent
// text.
struct FieldTexts {
    char text[5][kPaddedCopy];
    std::uint8_t size[5];
};
constexpr FieldTexts kBindings{{"STB_LOCAL", "STB_GLOBAL", "STB_WEAK", "(null)"}, {9, 10, 8, 6}};
constexpr FieldTexts kTypes{{"(null)", "STT_OBJECT", "STT_FUNC", "STT_SECTION", "STT_FILE"}, {6, 10, 8, 11, 8}};
constexpr std::size_t kNoBinding = 3;
constexpr std::size_t kNoType = 0;
static_assert(std::string_view(kBindings.text[kNoBinding]) == kAbsentText &&
              std::string_view(kTypes.text[kNoType]) == kAbsentText);

std::size_t binding_index(const Elf32_Sym& symbol) {
    switch (symbol.binding()) {
        case 0: return 0;
        case 1:
            // Undefined and common symbols get no binding text even when global.
            if (symbol.st_shndx == SHN_UNDEF || symbol.st_shndx == SHN_COMMON) return kNoBinding;
            return 1;
        case 2: return 2;
        default: return kNoBinding;
    }
}

std::size_t type_index(const Elf32_Sym& symbol) {
    const unsigned type = symbol.type();
    return type >= 1 && type <= 4 ? type : kNoType;
}

Padded field_text(const FieldTexts& texts, std::size_t index) { return Padded{texts.text[index], texts.size[index]}; }

// The block of symbol `symbol`, behind the banner of `banner`. Everything is
// looked up first, then written in one go.
void write_symbol(ImageContext& ctx, const Elf32_Ehdr& header, const DecimalCounter& banner, const Elf32_Sym& symbol) {
    const bool named = ctx.symbol_names.has_value();
    const std::string_view name = named ? or_null(ctx.image.string_at(*ctx.symbol_names + symbol.st_name)) : "";
    const Padded binding = field_text(kBindings, binding_index(symbol));
    const Padded type = field_text(kTypes, type_index(symbol));
    const IndexText index = section_index_text(ctx, header, symbol.st_shndx);
    write_block(*ctx.report, kSymbolBlockMost + name.size(), [&](auto& out) {
        write_banner(out, banner);
        if (named) out.write("Name:\t", name, "\n");
        else out.write("Name:\t NULL \n");
        out.write("Value:\t0x", hex(symbol.st_value), "\n");
        out.write("Size:\t0x", hex(symbol.st_size), "\n");
        out.write("Bind:\t", binding, "\n");
        out.write("Type:\t", type, "\n");
        out.write("Other:\t0x", hex(symbol.st_other), "\n");
        switch (index) {
            case IndexText::undefined: out.write("Section index:\tSHN_UNDEF\n"); break;
            case IndexText::absolute: out.write("Section index:\tSHN_ABS\n"); break;
            case IndexText::common: out.write("Section index:\tSHN_COMMON\n"); break;
            case IndexText::error: out.write("Section index:\tError!\n"); break;
            case IndexText::number: out.write("Section index:\t0x", hex(symbol.st_shndx), "\n"); break;
        }
    });
}

}  // namespace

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
    const auto symbols = ctx.image.records_at<Elf32_Sym>(symbol_table.sh_offset, count);
    DecimalCounter banner(0);
    for (std::size_t i = 0; i < symbols.size(); ++i, banner.next()) {
        if (i + kNamesAhead < symbols.size() && ctx.symbol_names) {
            ctx.image.prefetch(*ctx.symbol_names + symbols[i + kNamesAhead].st_name);
        }
        write_symbol(ctx, header, banner, symbols[i]);
    }
    if (symbols.size() < count) out.write(kDamagedMarker);
    write_end_banner(out, "symbol end");
}

}  // namespace quorvix
