/*
 * Checks the text that report_elf_header writes for an ELF header built by ElfBuilder, which by
 * default is a little-endian ELF32 ARM shared object. Each table case builds that header afresh,
 * patches one field at its byte offset, runs the report through a harness and looks for the one
 * line that field should produce. A last test counts how many of the 65536 machine codes
 * machine_name knows by name.
 */
#include <gtest/gtest.h>

#include <cstddef>

#include "report/elf_header_report.h"
#include "support/elf_builder.h"
#include "support/report_harness.h"

namespace quorvix {
namespace {
using test::Bytes;
using test::ElfBuilder;

// Moves the bytes into a harness, writes the header report into it and returns the text written,
// so each test can compare plain strings.
std::string header_report(Bytes bytes) {
    test::ReportHarness harness(std::move(bytes));
    report_elf_header(harness.ctx());
    return harness.text();
}

TEST(ElfHeaderReport, ArmSharedObject) {
    EXPECT_EQ(header_report(ElfBuilder().build()),
              "Type:\t\tDYN (Shared object file)\n"
              "Machine:\tARM\n"
              "Class:\t\tELF32\n"
              "Data:\t\t2's complement, little endian\n"
              "Version:\t1 (current)\n"
              "OS/ABI:\t\tUNIX - System V\n"
              "ABI Version:\t0\n");
}

// One field changed from the ARM shared object, and the line it must give.
struct FieldCase {
    const char* what;
    // Offsets follow the ELF header layout: 5 data encoding, 7 OS/ABI, 8 ABI version, 16 type, 18
    // machine.
    std::size_t offset;
    // Width 1 stores the value as one byte; any other width stores it as a 16-bit value, after a
    // cast that keeps only the low bits.
    int width;
    std::uint32_t value;
    std::string expected_line;
};

TEST(ElfHeaderReport, TableValues) {
    // Besides known codes, each table gets unlisted and extreme values, which must give its
    // fallback text. 0x0200 is EXEC's two bytes in big-endian order, so this little-endian header
    // must report it as Unknown.
    const FieldCase cases[] = {
        {"type NONE", 16, 2, 0, "Type:\t\tNONE (None)\n"},
        {"type REL", 16, 2, 1, "Type:\t\tREL (Relocatable File)\n"},
        {"type EXEC", 16, 2, 2, "Type:\t\tEXEC (Executable file)\n"},
        {"type CORE", 16, 2, 4, "Type:\t\tCORE (Core file)\n"},
        {"type 5", 16, 2, 5, "Type:\t\tUnknown (Unknown)\n"},
        {"big-endian EXEC read little-endian", 16, 2, 0x0200, "Type:\t\tUnknown (Unknown)\n"},
        {"type 0xffff", 16, 2, 0xffff, "Type:\t\tUnknown (Unknown)\n"},
        {"machine 0", 18, 2, 0, "Machine:\tNo machine\n"},
        {"machine 3", 18, 2, 3, "Machine:\tIntel 80386\n"},
        {"machine 6 unlisted", 18, 2, 6, "Machine:\tunknown\n"},
        {"machine 8", 18, 2, 8, "Machine:\tMIPS R3000 big-endian\n"},
        {"machine 15", 18, 2, 15, "Machine:\tHPPA\n"},
        {"machine 16 unlisted", 18, 2, 16, "Machine:\tunknown\n"},
        {"machine 22", 18, 2, 22, "Machine:\tIBM S390\n"},
        {"machine 35 unlisted", 18, 2, 35, "Machine:\tunknown\n"},
        {"machine 36", 18, 2, 36, "Machine:\tNEC V800 series\n"},
        {"machine 62", 18, 2, 62, "Machine:\tAMD x86-64 architecture\n"},
        {"machine 63", 18, 2, 63, "Machine:\tSony DSP Processor\n"},
        {"machine 64 unlisted", 18, 2, 64, "Machine:\tunknown\n"},
        {"machine 66", 18, 2, 66, "Machine:\tSiemens FX66 microcontroller\n"},
        {"machine 81", 18, 2, 81, "Machine:\tHarvard University machine-independent object files\n"},
        {"machine 91", 18, 2, 91, "Machine:\tpicoJava\n"},
        {"machine 92", 18, 2, 92, "Machine:\tunknown\n"},
        {"machine 183", 18, 2, 183, "Machine:\tunknown\n"},
        {"data 0", 5, 1, 0, "Data:\t\tInvalid data encoding\n"},
        {"data 2", 5, 1, 2, "Data:\t\t2's complement, big endian\n"},
        {"data 3", 5, 1, 3, "Data:\t\tUnknown\n"},
        {"OS/ABI 3", 7, 1, 3, "OS/ABI:\t\tUNIX - Linux\n"},
        {"OS/ABI 4", 7, 1, 4, "OS/ABI:\t\tGNU/Hurd\n"},
        {"OS/ABI 5", 7, 1, 5, "OS/ABI:\t\tUnknown\n"},
        {"OS/ABI 12", 7, 1, 12, "OS/ABI:\t\tUNIX - OpenBSD\n"},
        {"OS/ABI 97", 7, 1, 97, "OS/ABI:\t\tARM\n"},
        {"OS/ABI 255", 7, 1, 255, "OS/ABI:\t\tStandalone App\n"},
        {"ABI version 200", 8, 1, 200, "ABI Version:\t200\n"},
    };
    for (const FieldCase& c : cases) {
        // A fresh header per case keeps each report differing from the default in one field only.
        Bytes bytes = ElfBuilder().build();
        if (c.width == 1)
            test::put_u8(bytes, c.offset, static_cast<std::uint8_t>(c.value));
        else
            test::put_u16(bytes, c.offset, static_cast<std::uint16_t>(c.value));
        const std::string report = header_report(bytes);
        // Searching rather than comparing whole reports leaves the other, unchanged lines out of
        // each case; on failure the full report is printed.
        EXPECT_NE(report.find(c.expected_line), std::string::npos) << c.what << "\n" << report;
    }
}

TEST(ElfHeaderReport, MachineTableHasSeventyOneNames) {
    // The counter is unsigned rather than 16-bit so that the loop can pass 0xffff and stop.
    int named = 0;
    for (unsigned code = 0; code <= 0xffff; ++code)
        named += machine_name(static_cast<std::uint16_t>(code)) != "unknown";
    EXPECT_EQ(named, 71);
}

}  // namespace
}  // namespace quorvix
