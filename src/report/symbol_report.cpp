#include "report/symbol_report.h"

#include <algorithm>
#include <array>
#include <utility>

#include "elf/lookup.h"
#include "report/block_writer.h"
#include "report/framing.h"
#include "report/report_stream.h"

namespace quorvix {
namespace {

constexpr std::uint16_t kLastOrdinarySectionIndex = 0xfeff;

// How far ahead of the symbol being written the name of a later one is
// fetched.
constexpr std::size_t kNamesAhead = 16;

// What the section index line says besides a number: an index that lies
// outside the file names no section at all.
enum class IndexText { undefined, absolute, common, error, number };

// `header` is the file header, read once for the whole table.
IndexText section_index_text(const Image& image, const Elf32_Ehdr& header, std::uint16_t shndx) {
    switch (shndx) {
        case SHN_UNDEF: return IndexText::undefined;
        case SHN_ABS: return IndexText::absolute;
        case SHN_COMMON: return IndexText::common;
        default: break;
    }
    if (shndx <= kLastOrdinarySectionIndex &&
        !image.contains(section_header_offset(header, shndx), sizeof(Elf32_Shdr))) {
        return IndexText::error;
    }
    return IndexText::number;
}

// The lines from the end of the Size line to the Other line's number, one
// text per Bind and Type pair, so that a block takes them with one copy. A
// value without a text of its own shows the absent text.
constexpr std::size_t kBindTypeCapacity = 48;
using BindTypeText = Joined<kBindTypeCapacity>;

constexpr std::string_view kBindings[] = {"STB_LOCAL", "STB_GLOBAL", "STB_WEAK", kAbsentText};
constexpr std::string_view kTypes[] = {kAbsentText, "STT_OBJECT", "STT_FUNC", "STT_SECTION", "STT_FILE"};
constexpr std::size_t kNoBinding = 3;
constexpr std::size_t kNoType = 0;
constexpr std::size_t kTypeCount = std::size(kTypes);

template <std::size_t... Pair>
constexpr std::array<BindTypeText, sizeof...(Pair)> bind_type_texts(std::index_sequence<Pair...>) {
    return {join<kBindTypeCapacity>("\n", "Bind:\t", kBindings[Pair / kTypeCount], "\n", "Type:\t",
                                    kTypes[Pair % kTypeCount], "\n", "Other:\t0x")...};
}
constexpr auto kBindTypeTexts = bind_type_texts(std::make_index_sequence<std::size(kBindings) * kTypeCount>());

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

// The banner's two parts around its count (the second with the Name line's
// label), and each line's end with the next line's label, as the blocks
// write them.
constexpr auto kBannerStart = join<32>("\n ----------------");
constexpr auto kNameLead = join<32>("--------------- \n", "Name:\t");
constexpr auto kNoNameLead = join<48>("--------------- \n", "Name:\t NULL \n", "Value:\t0x");
constexpr auto kValueLead = join<16>("\n", "Value:\t0x");
constexpr auto kSizeLead = join<16>("\n", "Size:\t0x");
constexpr auto kIndexLead = join<32>("\n", "Section index:\t0x");
constexpr auto kUndefinedIndex = join<32>("\n", "Section index:\tSHN_UNDEF\n");
constexpr auto kAbsoluteIndex = join<32>("\n", "Section index:\tSHN_ABS\n");
constexpr auto kCommonIndex = join<32>("\n", "Section index:\tSHN_COMMON\n");
constexpr auto kErrorIndex = join<32>("\n", "Section index:\tError!\n");

// Everything a symbol's block shows but its name: at most this many bytes,
// counted as the copies and conversions store them (the banner and its
// count; the Name line's leads, 32 and 16 around a name or 48 without one;
// Value; Size; Bind to Other; the longest Section index line).
constexpr std::size_t kSymbolBlockMost = 32 + kPaddedCopy + 48 + 8 + 16 + 8 + kBindTypeCapacity + 8 + 32 + 8 + 1;

// The block of symbol `symbol`, behind the banner of `banner`. Everything is
// looked up first, then written in one go. The image and the string table
// come as values, not through the context: every byte the block stores could
// otherwise be one of theirs, and they would be read again after each.
void write_symbol(ReportStream& out, const Image image, const std::optional<FileOffset> names, const Elf32_Ehdr& header,
                  const DecimalCounter& banner, const Elf32_Sym& symbol) {
    const Image::Text name = names ? or_null(image.text_at(*names + symbol.st_name)) : Image::Text{};
    const BindTypeText& bind_type = kBindTypeTexts[binding_index(symbol) * kTypeCount + type_index(symbol)];
    const IndexText index = section_index_text(image, header, symbol.st_shndx);
    write_block(out, kSymbolBlockMost + std::max(name.text.size(), kQuickScan), [&](auto& block) {
        block.write(kBannerStart, Padded{banner.data(), banner.size()});
        if (names)
            block.write(kNameLead, name, kValueLead);
        else
            block.write(kNoNameLead);
        block.write(hex(symbol.st_value), kSizeLead, hex(symbol.st_size), bind_type, hex(symbol.st_other));
        switch (index) {
            case IndexText::undefined: block.write(kUndefinedIndex); break;
            case IndexText::absolute: block.write(kAbsoluteIndex); break;
            case IndexText::common: block.write(kCommonIndex); break;
            case IndexText::error: block.write(kErrorIndex); break;
            case IndexText::number: block.write(kIndexLead, hex(symbol.st_shndx), "\n"); break;
        }
    });
}

}  // namespace

void report_symbols(ReportContext& ctx, const Elf32_Shdr& symbol_table) {
    ReportStream& out = *ctx.report;
    const std::uint32_t count = symbol_table.sh_size >> 4;
    // A linked header outside the file is no string table either.
    const auto linked = section_header_at(ctx.image, symbol_table.sh_link);
    if (linked && linked->sh_type == SHT_STRTAB)
        ctx.symbol_names = FileOffset{linked->sh_offset};
    else
        ctx.symbol_names.reset();

    const Elf32_Ehdr header = elf_header(ctx.image);
    out.write(kRuleLine);
    out.write("\nTotal ", signed_decimal(count), " symbols! \n");
    const auto symbols = ctx.image.records_at<Elf32_Sym>(symbol_table.sh_offset, count);
    DecimalCounter banner(0);
    // Copies, which the stores into the buffer cannot change (see write_symbol).
    const Image image = ctx.image;
    const std::optional<FileOffset> names = ctx.symbol_names;
    for (std::size_t i = 0; i < symbols.size(); ++i, banner.next()) {
        if (names && i + kNamesAhead < symbols.size()) image.prefetch(*names + symbols[i + kNamesAhead].st_name);
        write_symbol(out, image, names, header, banner, symbols[i]);
    }
    if (symbols.size() < count) out.write(kDamagedMarker);
    write_end_banner(out, "symbol end");
}

}  // namespace quorvix
