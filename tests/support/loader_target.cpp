#include "support/loader_target.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "elf/image.h"
#include "elf/lookup.h"
#include "elf/records.h"

namespace quorvix::test {
namespace {
const std::string kArmRoot = "/usr/arm-linux-gnueabi";
}  // namespace

const Target kI386{
    "i386", {"gcc", "-m32"}, {}, {}, {}, {"qemu-i386", "-L", "/"}, {"-E", "LD_BIND_NOW=1"},
};

// Debian's ARM C library comes without a GCC cross runtime, so the start
// files and libraries are named directly (the dynamic linker too: it
// defines __tls_get_addr, which thread-local variables of a library need).
const Target kArm{
    "arm",
    {"clang", "--target=arm-linux-gnueabi", "-march=armv5te", "-fuse-ld=lld", "-nostdlib", "-L" + kArmRoot + "/lib"},
    {kArmRoot + "/lib/libc.so.6", kArmRoot + "/lib/ld-linux.so.3"},
    {kArmRoot + "/lib/crt1.o", kArmRoot + "/lib/crti.o"},
    {kArmRoot + "/lib/libc.so.6", kArmRoot + "/lib/libc_nonshared.a", kArmRoot + "/lib/crtn.o",
     "-Wl,-dynamic-linker,/lib/ld-linux.so.3"},
    {"qemu-arm", "-L", kArmRoot},
    {"-E", "LD_BIND_NOW=1"},
};

const Target kX86_64{"x86_64", {"gcc"}, {}, {}, {}, {"env"}, {"LD_BIND_NOW=1"}};
const Target kX86_64Lld{"x86_64-lld", {"clang", "-fuse-ld=lld"}, {}, {}, {}, {"env"}, {"LD_BIND_NOW=1"}};

// clang finds each cross C library and GCC's runtime files by itself; GCC's
// own cross compilers cannot be installed beside gcc-multilib, so clang
// drives the machine's GNU linker (-fuse-ld=bfd) or lld. lld cannot link
// RISC-V start files, which need linker relaxation.
const Target kAarch64{
    "aarch64",
    {"clang", "--target=aarch64-linux-gnu", "-fuse-ld=bfd"},
    {},
    {},
    {},
    {"qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"},
    {"-E", "LD_BIND_NOW=1"},
};
const Target kAarch64Lld{
    "aarch64-lld",
    {"clang", "--target=aarch64-linux-gnu", "-fuse-ld=lld"},
    {},
    {},
    {},
    {"qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"},
    {"-E", "LD_BIND_NOW=1"},
};
const Target kRiscv64{
    "riscv64",
    {"clang", "--target=riscv64-linux-gnu", "-fuse-ld=bfd"},
    {},
    {},
    {},
    {"qemu-riscv64", "-L", "/usr/riscv64-linux-gnu"},
    {"-E", "LD_BIND_NOW=1"},
};

namespace {

template <class E>
std::pair<std::size_t, std::size_t> section_range_of(const Image& image, const std::string& name) {
    const ElfEhdr<E> header = elf_header<E>(image);
    const auto names = image.read<ElfShdr<E>>(section_header_table_entry(header, header.e_shstrndx));
    for (std::uint32_t i = 0; names && i < header.e_shnum; ++i) {
        const auto section = image.read<ElfShdr<E>>(section_header_table_entry(header, i));
        if (section && image.string_at(FileOffset{names->sh_offset} + section->sh_name) == name) {
            return {static_cast<std::size_t>(section->sh_offset),
                    static_cast<std::size_t>(section->sh_offset + section->sh_size)};
        }
    }
    return {0, 0};
}

}  // namespace

std::pair<std::size_t, std::size_t> section_range(const Bytes& bytes, const std::string& name) {
    Bytes copy = bytes;  // the image layer takes a mutable view
    const Image image(reinterpret_cast<std::byte*>(copy.data()), copy.size());
    const auto identity = elf_identity(image);
    if (!identity) return {0, 0};
    return identity->elf_class == ElfClass::elf64 ? section_range_of<ELF64LE>(image, name)
                                                  : section_range_of<ELF32LE>(image, name);
}

std::size_t edit_dynstr(Bytes& bytes, const std::string& old_name, const std::string& new_name) {
    EXPECT_EQ(old_name.size(), new_name.size()) << "an edit by hand keeps the length";
    const auto [start, end] = section_range(bytes, ".dynstr");
    const std::string wanted = std::string(1, '\0') + old_name + std::string(1, '\0');
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = bytes.begin() + static_cast<std::ptrdiff_t>(end);
    const auto at = std::search(first, last, wanted.begin(), wanted.end());
    if (at == last || old_name.size() != new_name.size()) return 0;
    std::copy(new_name.begin(), new_name.end(), at + 1);
    return static_cast<std::size_t>(at + 1 - bytes.begin());
}

}  // namespace quorvix::test
