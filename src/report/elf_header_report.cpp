/*
 * Writes the ELF header lines of the report: file type, machine, class, data encoding, version,
 * OS/ABI and ABI version, each field turned into text by a table or switch lookup. Codes missing
 * from a lookup are printed as "Unknown", or as "unknown" for the machine, rather than rejected.
 * The class, encoding, version, OS/ABI and ABI version bytes come from e_ident positions 4 to 8.
 */
#include "report/elf_header_report.h"

#include <array>

#include "elf/lookup.h"
#include "report/report_stream.h"

namespace quorvix {
namespace {

// The two spellings of an e_type value on the "Type:" line: its short name and, in parentheses,
// its description.
struct FileType {
    std::string_view short_name;
    std::string_view description;
};

// e_type indexes the table directly: 3 gives "DYN (Shared object file)", and any value of 5 or
// more gives "Unknown (Unknown)".
FileType file_type(std::uint16_t type) {
    static constexpr std::array<FileType, 5> kTypes{{
        {"NONE", "None"},
        {"REL", "Relocatable File"},
        {"EXEC", "Executable file"},
        {"DYN", "Shared object file"},
        {"CORE", "Core file"},
    }};
    if (type < kTypes.size()) return kTypes[type];
    return {"Unknown", "Unknown"};
}

// The e_ident data byte: 1 and 2 name the byte order, 0 is the invalid value, and anything else is
// "Unknown".
std::string_view data_encoding(std::uint8_t data) {
    switch (data) {
        case 0: return "Invalid data encoding";
        case 1: return "2's complement, little endian";
        case 2: return "2's complement, big endian";
        default: return "Unknown";
    }
}

// Values with no case, 5 among them, give "Unknown".
std::string_view os_abi_name(std::uint8_t abi) {
    switch (abi) {
        case 0: return "UNIX - System V";
        case 1: return "UNIX - HP-UX";
        case 2: return "UNIX - NetBSD";
        case 3: return "UNIX - Linux";
        case 4: return "GNU/Hurd";
        case 6: return "UNIX - Solaris";
        case 7: return "UNIX - AIX";
        case 8: return "UNIX - IRIX";
        case 9: return "UNIX - FreeBSD";
        case 10: return "UNIX - TRU64";
        case 11: return "Novell - Modesto";
        case 12: return "UNIX - OpenBSD";
        case 97: return "ARM";
        case 255: return "Standalone App";
        default: return "Unknown";
    }
}

// Only class 1 passes the identity check, so only it is ever printed.
std::string_view class_name(std::uint8_t elf_class) { return elf_class == 1 ? "ELF32" : "Unknown"; }
// Printed after the version number, so version 1 reads "Version:\t1 (current)" and version 2 reads
// "Version:\t2 Unknown".
std::string_view version_note(std::uint8_t version) { return version == 1 ? "(current)" : "Unknown"; }

}  // namespace

// Codes 0 to 91 index the table, so 3 gives "Intel 80386" and 40 gives "ARM". A code of 92 or
// more, or one whose entry is empty such as 6, gives "unknown".
std::string_view machine_name(std::uint16_t machine) {
    // Indexed by e_machine; an empty entry is a code the table lacks.
    static constexpr std::array<std::string_view, 92> kMachines{{
        "No machine",
        "AT&T WE 32100",
        "SUN SPARC",
        "Intel 80386",
        "Motorola m68k family",
        "Motorola m88k family",
        {},
        "Intel 80860",
        "MIPS R3000 big-endian",
        "IBM System/370",
        "MIPS R3000 little-endian",
        {},
        {},
        {},
        {},
        "HPPA",
        {},
        "Fujitsu VPP500",
        "Sun's v8plus",
        "Intel 80960",
        "PowerPC",
        "PowerPC 64-bit",
        "IBM S390",
        {},
        {},
        {},
        {},
        {},
        {},
        {},
        {},
        {},
        {},
        {},
        {},
        {},
        "NEC V800 series",
        "Fujitsu FR20",
        "TRW RH-32",
        "Motorola RCE",
        "ARM",
        "Digital Alpha",
        "Hitachi SH",
        "SPARC v9 64-bit",
        "Siemens Tricore",
        "Argonaut RISC Core",
        "Hitachi H8/300",
        "Hitachi H8/300H",
        "Hitachi H8S",
        "Hitachi H8/500",
        "Intel Merced",
        "Stanford MIPS-X",
        "Motorola Coldfire",
        "Motorola M68HC12",
        "Fujitsu MMA Multimedia Accelerator",
        "Siemens PCP",
        "Sony nCPU embeeded RISC",
        "Denso NDR1 microprocessor",
        "Motorola Start*Core processor",
        "Toyota ME16 processor",
        "STMicroelectronic ST100 processor",
        "Advanced Logic Corp. Tinyj emb.fam",
        "AMD x86-64 architecture",
        "Sony DSP Processor",
        {},
        {},
        "Siemens FX66 microcontroller",
        "STMicroelectronics ST9+ 8/16 mc",
        "STmicroelectronics ST7 8 bit mc",
        "Motorola MC68HC16 microcontroller",
        "Motorola MC68HC11 microcontroller",
        "Motorola MC68HC08 microcontroller",
        "Motorola MC68HC05 microcontroller",
        "Silicon Graphics SVx",
        "STMicroelectronics ST19 8 bit mc",
        "Digital VAX",
        "Axis Communications 32-bit embedded processor",
        "Infineon Technologies 32-bit embedded processor",
        "Element 14 64-bit DSP Processor",
        "LSI Logic 16-bit DSP Processor",
        "Pellacort's educational 64-bit processor",
        "Harvard University machine-independent object files",
        "SiTera Prism",
        "Atmel AVR 8-bit microcontroller",
        "Fujitsu FR30",
        "Mitsubishi D10V",
        "Mitsubishi D30V",
        "NEC v850",
        "Mitsubishi M32R",
        "Matsushita MN10300",
        "Matsushita MN10200",
        "picoJava",
    }};
    if (machine < kMachines.size() && !kMachines[machine].empty()) return kMachines[machine];
    return "unknown";
}

// Writes seven lines in a fixed order, each ending in a newline; no field of the header is checked
// here.
void report_elf_header(ReportContext& ctx) {
    ReportStream& out = *ctx.report;
    // Every field below is read from this one local copy of the header.
    const Elf32_Ehdr header = elf_header(ctx.image);
    const FileType type = file_type(header.e_type);
    out.write("Type:\t\t", type.short_name, " (", type.description, ")\n");
    out.write("Machine:\t", machine_name(header.e_machine), "\n");
    out.write("Class:\t\t", class_name(header.e_ident[4]), "\n");
    out.write("Data:\t\t", data_encoding(header.e_ident[5]), "\n");
    // The version byte is printed twice: as a decimal number and as its note.
    out.write("Version:\t", decimal(header.e_ident[6]), " ", version_note(header.e_ident[6]), "\n");
    out.write("OS/ABI:\t\t", os_abi_name(header.e_ident[7]), "\n");
    out.write("ABI Version:\t", decimal(header.e_ident[8]), "\n");
}

}  // namespace quorvix
