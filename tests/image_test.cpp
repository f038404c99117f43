// The bounds-checked image layer and the table lookups built on it.
#include <gtest/gtest.h>

#include <cstddef>

#include "elf/lookup.h"
#include "elf/records.h"
#include "support/elf_builder.h"

namespace quorvix {
namespace {
using test::Bytes;
using test::ElfBuilder;
using test::Section;
using test::Segment;

Image view_of(Bytes& bytes) { return Image(reinterpret_cast<std::byte*>(bytes.data()), bytes.size()); }

TEST(Image, ReadsOnlyWhatLiesInside) {
    Bytes bytes = {1, 2, 3, 4, 5, 'a', 'b', 0, 'c'};
    const Image image = view_of(bytes);
    EXPECT_EQ(image.word_at(0), 0x04030201u);
    EXPECT_EQ(image.word_at(1), 0x05040302u);  // unaligned
    EXPECT_EQ(image.word_at(5), 0x63006261u);  // the last full word
    EXPECT_FALSE(image.word_at(6));            // one byte short
    EXPECT_FALSE(image.word_at(0xffffffffffffffffull));
    EXPECT_EQ(image.byte_at(8), 'c');
    EXPECT_FALSE(image.byte_at(9));
    EXPECT_EQ(image.string_at(5), "ab");
    EXPECT_EQ(image.string_at(7), "");
    EXPECT_FALSE(image.string_at(8)) << "a name running to the end without NUL is absent";
    EXPECT_FALSE(image.string_at(9));
    EXPECT_TRUE(image.contains(9, 0));
    EXPECT_FALSE(image.contains(10, 0));
    EXPECT_FALSE(image.contains(1, 0xffffffffffffffffull));
}

// A text is searched for its NUL in one block of bytes first, then by a
// general search: every length around that block's size, in a file that
// ends right after the text, one byte later, or well after, must give the
// text itself, and a text the file ends before terminating is absent.
TEST(Image, TextsOfEveryLengthAroundTheFirstSearchedBlock) {
    for (std::size_t length = 0; length <= 70; ++length) {
        for (const std::size_t after : {0, 1, 40}) {
            SCOPED_TRACE(testing::Message() << "length " << length << ", bytes after " << after);
            Bytes bytes(3, 'x');
            for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<std::uint8_t>('a' + i % 26));
            bytes.push_back(0);
            bytes.insert(bytes.end(), after, 'y');
            const Image image = view_of(bytes);
            const auto text = image.string_at(3);
            ASSERT_TRUE(text);
            EXPECT_EQ(text->size(), length);
            EXPECT_EQ(static_cast<const void*>(text->data()), static_cast<const void*>(bytes.data() + 3));

            Bytes unterminated(bytes.begin(), bytes.begin() + 3 + static_cast<std::ptrdiff_t>(length));
            EXPECT_FALSE(view_of(unterminated).string_at(3));
        }
    }
}

TEST(Image, StoresOnlyInside) {
    Bytes bytes(8, 0);
    Image image = view_of(bytes);
    EXPECT_TRUE(image.store_word(4, 0xa1b2c3d4));
    EXPECT_EQ(test::get_u32(bytes, 4), 0xa1b2c3d4u);
    EXPECT_FALSE(image.store_word(5, 1));
    EXPECT_EQ(bytes, (Bytes{0, 0, 0, 0, 0xd4, 0xc3, 0xb2, 0xa1}));
}

TEST(Image, RecordsAreLittleEndianAtAnyOffset) {
    Bytes bytes(1 + sizeof(Elf32_Sym), 0);
    const Bytes symbol = {0x10, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0xff, 0xff, 0xff, 0xff, 0x12, 0x03, 0xf1, 0xff};
    std::copy(symbol.begin(), symbol.end(), bytes.begin() + 1);
    const auto sym = view_of(bytes).read<Elf32_Sym>(1);
    ASSERT_TRUE(sym);
    EXPECT_EQ(sym->st_name, 0x10u);
    EXPECT_EQ(sym->st_value, 0x12345678u);
    EXPECT_EQ(sym->st_size, 0xffffffffu);
    EXPECT_EQ(sym->binding(), 1u);
    EXPECT_EQ(sym->type(), 2u);
    EXPECT_EQ(sym->st_other, 3);
    EXPECT_EQ(sym->st_shndx, 0xfff1);
    EXPECT_FALSE(view_of(bytes).read<Elf32_Sym>(2));
}

TEST(IdentityCheck, AcceptsOnlyElf32VersionOne) {
    struct Case {
        const char* what;
        std::size_t offset;
        std::uint8_t value;
        bool accepted;
    } cases[] = {
        {"well-formed", 0, 0x7f, true},
        {"big-endian data byte", 5, 2, true},
        {"any data byte", 5, 0xee, true},
        {"e_version 0", offsetof(Elf32_Ehdr, e_version), 0, true},
        {"64-bit class", 4, 2, false},
        {"class 0", 4, 0, false},
        {"identification version 0", 6, 0, false},
        {"identification version 2", 6, 2, false},
        {"bad magic", 1, 'e', false},
        {"bad first byte", 0, 0x7e, false},
    };
    for (const Case& c : cases) {
        Bytes bytes = ElfBuilder().build();
        test::put_u8(bytes, c.offset, c.value);
        EXPECT_EQ(is_elf32_image(view_of(bytes)), c.accepted) << c.what;
    }
    EXPECT_FALSE(is_elf32_image(Image()));
}

TEST(Lookups, FirstMatchOnFullTypeWithFixedStride) {
    ElfBuilder elf;
    elf.add_section(Section{".a", 0x80000005, 0, 0, 0x100});
    elf.add_section(Section{".hash", 5, 0, 0, 0x200});
    elf.add_section(Section{".hash2", 5, 0, 0, 0x300});
    elf.add_segment(Segment{6, 0x10});
    elf.add_segment(Segment{2, 0x20});
    elf.add_segment(Segment{2, 0x30});
    Bytes bytes = elf.build();
    // Entry sizes that are not the record sizes must not change the walk.
    test::put_u16(bytes, offsetof(Elf32_Ehdr, e_shentsize), 0);
    test::put_u16(bytes, offsetof(Elf32_Ehdr, e_phentsize), 99);
    const Image image = view_of(bytes);

    auto hash = find_section_by_type(image, 5);
    ASSERT_TRUE(hash);
    EXPECT_EQ(hash->sh_offset, 0x200u);
    EXPECT_FALSE(find_section_by_type(image, 9));
    auto dynamic = find_segment_by_type(image, 2);
    ASSERT_TRUE(dynamic);
    EXPECT_EQ(dynamic->p_offset, 0x20u);
    EXPECT_FALSE(find_segment_by_type(image, 1));

    // section_header_at has no test against e_shnum: one past the end is the
    // bytes that follow the table (here the program headers).
    const Elf32_Ehdr header = elf_header(image);
    EXPECT_EQ(section_header_offset(image, header.e_shnum), header.e_shoff + 40u * header.e_shnum);
    EXPECT_FALSE(section_header_at(image, 100000));
}

TEST(Lookups, NoTablesAndTablesOutsideTheImage) {
    Bytes bytes = ElfBuilder().without_null_section().without_section_names().build();
    ASSERT_EQ(bytes.size(), sizeof(Elf32_Ehdr));
    EXPECT_FALSE(find_section_by_type(view_of(bytes), 0));
    EXPECT_FALSE(find_segment_by_type(view_of(bytes), 0));

    // Counts that run the tables off the end of the file: the walk stops at
    // the last header that lies inside.
    test::put_u16(bytes, offsetof(Elf32_Ehdr, e_shnum), 0xffff);
    test::put_u16(bytes, offsetof(Elf32_Ehdr, e_phnum), 0xffff);
    test::put_u32(bytes, offsetof(Elf32_Ehdr, e_shoff), 0xfffffff0);
    EXPECT_FALSE(find_section_by_type(view_of(bytes), 0));
    // e_phoff 0: the one header that fits is the file header's own bytes.
    EXPECT_TRUE(find_segment_by_type(view_of(bytes), 0x464c457f));
    EXPECT_FALSE(find_segment_by_type(view_of(bytes), 7)) << "the walk must stop at the end of the image";
}

}  // namespace
}  // namespace quorvix
