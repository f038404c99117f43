// The interpreter and dependency notes on the console after the report.
#include <gtest/gtest.h>

#include <functional>

#include "report/console_notes.h"
#include "support/dynamic_image.h"
#include "support/report_harness.h"
#include "support/tool_runner.h"

namespace quorvix {
namespace {
using test::Bytes;
using test::DynamicEntry;
using test::DynamicImage;
using test::ElfBuilder;

const std::string kInterpreter = "/lib/ld-linux-armhf.so.3";

DynamicImage with_needed(std::vector<DynamicEntry> dynamic) {
    DynamicImage d;
    d.dynamic = std::move(dynamic);
    d.interpreter = kInterpreter;
    return d;
}

// A PT_LOAD segment that maps file offset 0 at `vaddr`, in place of the
// fixture's identity mapping.
Bytes loaded_at(std::uint32_t vaddr, std::vector<DynamicEntry> dynamic) {
    // With the fixture's own load segment off, the segment added below is the only PT_LOAD, so
    // DT_STRTAB addresses are translated through it: at vaddr 0x8000, address 0x8100 becomes file
    // offset 0x100.
    DynamicImage d = with_needed(std::move(dynamic));
    d.load_segment = false;
    ElfBuilder elf = d.builder();
    // The fields run type, file offset, virtual and physical address, file and memory size, flags
    // (5 is read and execute) and alignment.
    elf.add_segment({PT_LOAD, 0, vaddr, vaddr, 0x1000, 0x1000, 5, 0x1000});
    return elf.build();
}

// The report itself goes to out.txt, so standard output must hold exactly the notes, with status 0
// and an empty error stream even when the tables are broken.
TEST(ConsoleNotes, AfterTheReport) {
    const std::string interp_line = "Interpreter:\t" + kInterpreter + "\n";
    struct Case {
        const char* what;
        std::function<Bytes()> file;
        std::string out;
    } cases[] = {
        {"three DT_NEEDED entries in table order, a repeated name twice",
         [] {
             // DT_NEEDED values are offsets into the string table: here 9 names libm.so and 1
             // names libc.so, and a repeated entry is printed each time it occurs.
             return with_needed({{DT_STRTAB, 0x100}, {DT_NEEDED, 9}, {DT_NEEDED, 1}, {DT_NEEDED, 9}, {DT_NULL, 0}})
                 .build();
         },
         interp_line + "Dependancies:\n\tlibm.so\n\tlibc.so\n\tlibm.so\n"},
        {"no PT_INTERP segment",
         [] {
             DynamicImage d = with_needed({{DT_STRTAB, 0x100}, {DT_NEEDED, 1}, {DT_NULL, 0}});
             // Without PT_INTERP the interpreter line is left out altogether rather than printed
             // as (null).
             d.interpreter.reset();
             return d.build();
         },
         "Dependancies:\n\tlibc.so\n"},
        {"two PT_INTERP segments: the first",
         [] {
             ElfBuilder elf = with_needed({{DT_NULL, 0}}).builder();
             // The 13-byte string includes its terminating zero; this segment follows the
             // fixture's own PT_INTERP, and only that first one is printed.
             const std::uint32_t other = elf.append(std::string("/other/ld.so\0", 13));
             elf.add_segment({PT_INTERP, other, other, other, 13, 13, 4, 1});
             return elf.build();
         },
         interp_line + "Dependancies:\n"},
        {"no SHT_DYNAMIC section, though a PT_DYNAMIC segment",
         [] {
             DynamicImage d = with_needed({{DT_STRTAB, 0x100}, {DT_NEEDED, 1}, {DT_NULL, 0}});
             // The expected text has no Dependancies heading at all: the list comes from the
             // SHT_DYNAMIC section, and the PT_DYNAMIC segment alone does not produce it.
             d.dynamic_section = false;
             return d.build();
         },
         interp_line},
        {"no DT_NEEDED entry",
         [] {
             return with_needed({{DT_STRTAB, 0x100}, {DT_NULL, 0}}).build();
         },
         interp_line + "Dependancies:\n"},
        {"DT_NEEDED after DT_NULL",
         [] {
             return with_needed({{DT_STRTAB, 0x100}, {DT_NEEDED, 1}, {DT_NULL, 0}, {DT_NEEDED, 9}}).build();
         },
         interp_line + "Dependancies:\n\tlibc.so\n"},
        {"DT_NEEDED before DT_STRTAB",
         [] {
             // The name still resolves although DT_STRTAB comes after the DT_NEEDED entry that
             // uses it.
             return with_needed({{DT_NEEDED, 9}, {DT_STRTAB, 0x100}, {DT_NULL, 0}}).build();
         },
         interp_line + "Dependancies:\n\tlibm.so\n"},
        {"the first DT_STRTAB, translated through the first PT_LOAD",
         [] {
             // Only the first DT_STRTAB counts: 0x8100 through the PT_LOAD at 0x8000 gives offset
             // 0x100, where name offset 1 reads libc.so; the later 0x8000 would give offset 0.
             return loaded_at(0x8000, {{DT_NEEDED, 1}, {DT_STRTAB, 0x8100}, {DT_STRTAB, 0x8000}, {DT_NULL, 0}});
         },
         interp_line + "Dependancies:\n\tlibc.so\n"},
        {"a translated string table outside the file",
         [] {
             // A string-table address below the segment's start translates to no place in the
             // file, and each name prints as (null) without failing the run.
             return loaded_at(0x10000, {{DT_NEEDED, 1}, {DT_STRTAB, 0x100}, {DT_NULL, 0}});
         },
         interp_line + "Dependancies:\n\t(null)\n"},
        {"no PT_LOAD segment: no string table",
         [] {
             DynamicImage d = with_needed({{DT_STRTAB, 0x100}, {DT_NEEDED, 1}, {DT_NULL, 0}});
             d.load_segment = false;
             return d.build();
         },
         interp_line + "Dependancies:\n\t(null)\n"},
        {"no DT_STRTAB",
         [] {
             return with_needed({{DT_NEEDED, 1}, {DT_NULL, 0}}).build();
         },
         interp_line + "Dependancies:\n\t(null)\n"},
    };
    for (const Case& c : cases) {
        test::ScratchDir dir;
        dir.write("lib.so", c.file());
        const test::RunResult r = test::run_tool(dir, {"lib.so"});
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
    }
}

// The segment's table names libc.so while a separate SHT_DYNAMIC section points at a second table
// naming libm.so, which shows the console list reading through the section and the report through
// the segment.
TEST(ConsoleNotes, SegmentAndSectionNameDifferentTables) {
    DynamicImage d;
    d.dynamic = {{DT_STRTAB, 0x100}, {DT_NEEDED, test::kLibcName}, {DT_NULL, 0}};
    d.dynamic_section = false;
    ElfBuilder elf = d.builder();
    const std::uint32_t section_table =
        elf.append(test::dynamic_bytes({{DT_STRTAB, 0x100}, {DT_NEEDED, test::kLibmName}, {DT_NULL, 0}}), 4);
    // Write and alloc flags (3), address and offset at the appended table, size 24 for exactly the
    // three 8-byte entries, then link, info, alignment 4 and entry size 8.
    elf.add_section({".dynamic", SHT_DYNAMIC, 3, section_table, section_table, 24, 1, 0, 4, 8});

    test::ScratchDir dir;
    dir.write("lib.so", elf.build());
    const test::RunResult r = test::run_tool(dir, {"lib.so"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Dependancies:\n\tlibm.so\n") << "the list reads the section's table";
    const std::string report = dir.read_text("out.txt");
    EXPECT_NE(report.find("DT_NEEDED, needed library: libc.so\n"), std::string::npos)
        << "the report reads the segment's";
    EXPECT_EQ(report.find("libm.so"), std::string::npos);
}

// Damaged inputs, in-process over an exact-size image so that the
// sanitizer build catches any read past its end.
std::string interpreter_note(const Bytes& bytes) {
    // The image wraps the vector's own storage at its exact size, so a read past the last byte
    // falls outside the allocation, where the sanitizer build reports it.
    Image image(reinterpret_cast<std::byte*>(const_cast<std::uint8_t*>(bytes.data())), bytes.size());
    std::string text;
    {
        // The stream lives in its own scope so that it is gone before text is returned.
        ReportStream console(&text);
        print_interpreter(image, console);
    }
    return text;
}

TEST(ConsoleNotes, InterpreterOutsideTheFile) {
    DynamicImage d = with_needed({{DT_NULL, 0}});
    Bytes far = d.build();
    test::put_u32(far, test::program_header_field(far, 0, 4), 0xfffffff0);
    EXPECT_EQ(interpreter_note(far), "Interpreter:\t(null)\n");

    Bytes unterminated = d.build();
    // The appended text has no terminating zero and ends the file, so the name runs to the image
    // end without one.
    const std::uint32_t text = test::append_to_file(unterminated, "/lib/ld.so");
    test::put_u32(unterminated, test::program_header_field(unterminated, 0, 4), text);
    EXPECT_EQ(interpreter_note(unterminated), "Interpreter:\t(null)\n");

    Bytes at_end = d.build();
    test::put_u32(at_end, test::program_header_field(at_end, 0, 4), static_cast<std::uint32_t>(at_end.size()));
    EXPECT_EQ(interpreter_note(at_end), "Interpreter:\t(null)\n");
}

TEST(ConsoleNotes, DependencyTablesOutsideTheFile) {
    Bytes bytes = DynamicImage().build();
    // Three DT_NEEDED entries with no DT_NULL, then three bytes that begin a fourth entry but
    // cannot fill its 8 bytes; the middle name offset 0x7ffffff0 lies beyond any string table in
    // the file.
    const std::uint32_t table =
        test::append_to_file(bytes, test::dynamic_bytes({{DT_NEEDED, 1}, {DT_NEEDED, 0x7ffffff0}, {DT_NEEDED, 9}}) +
                                        std::string("\x01\0\0", 3));
    Image image(reinterpret_cast<std::byte*>(bytes.data()), bytes.size());
    struct Case {
        const char* what;
        FileOffset entries;
        std::optional<FileOffset> strings;
        std::string out;
    } cases[] = {
        {"no DT_NULL before the end of the file", table, test::kStringsAt,
         "Dependancies:\n\tlibc.so\n\t(null)\n\tlibm.so\n"},
        {"no string table", table, std::nullopt, "Dependancies:\n\t(null)\n\t(null)\n\t(null)\n"},
        {"a string table at the last byte", table, bytes.size() - 1, "Dependancies:\n\t(null)\n\t(null)\n\t(null)\n"},
        {"a table offset outside the file", 0xfffffff8, test::kStringsAt, "Dependancies:\n"},
    };
    // The first case stops after three names because the trailing bytes are too few for a fourth
    // entry; strings one byte before the end leave every name out of reach, and a table offset
    // past the file gives the heading alone.
    for (const Case& c : cases) {
        std::string text;
        {
            ReportStream console(&text);
            print_dependencies(image, c.entries, c.strings, console);
        }
        EXPECT_EQ(text, c.out) << c.what;
    }
}

}  // namespace
}  // namespace quorvix
