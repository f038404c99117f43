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
    "i386", {"gcc", "-m32"}, {}, {}, {}, {"qemu-i386", "-L", "/"},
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
};

std::pair<std::size_t, std::size_t> section_range(const Bytes& bytes, const std::string& name) {
    Bytes copy = bytes;  // the image layer takes a mutable view
    const Image image(reinterpret_cast<std::byte*>(copy.data()), copy.size());
    const Elf32_Ehdr header = elf_header(image);
    const auto names = section_header_at(image, header.e_shstrndx);
    for (std::uint32_t i = 0; names && i < header.e_shnum; ++i) {
        const auto section = section_header_at(image, i);
        if (section && image.string_at(FileOffset{names->sh_offset} + section->sh_name) == name) {
            return {section->sh_offset, std::size_t{section->sh_offset} + section->sh_size};
        }
    }
    return {0, 0};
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
