// bench_baseline: the work no run of the tool can avoid, as a yardstick.
//
//   bench_baseline copy INPUT OUTPUT BYTES
//       reads INPUT once with read() in large blocks and writes BYTES bytes
//       to OUTPUT (created or truncated, as the report's out.txt is) with
//       write() in large blocks: the baseline of a report run, whose out.txt
//       has BYTES bytes.
//   bench_baseline tables INPUT
//       maps INPUT and reads every word of its hash tables (SHT_HASH,
//       SHT_GNU_HASH), its dynamic symbols and their string table: the
//       baseline of -hash.
//
// It trusts the file (the benchmark generates it) and checks only that what
// it reads lies inside it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr std::size_t kBlock = std::size_t{1} << 20;

int fail(const char* what, const char* path) {
    std::fprintf(stderr, "bench_baseline: %s %s\n", what, path);
    return 1;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done <= 0) return false;
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

int copy(const char* input, const char* output, std::uint64_t bytes) {
    const int in = ::open(input, O_RDONLY);
    if (in < 0) return fail("cannot open", input);
    std::unique_ptr<char[]> buffer(new char[kBlock]);
    std::size_t filled = 0;
    for (ssize_t got; (got = ::read(in, buffer.get(), kBlock)) > 0;) filled = std::max(filled, std::size_t(got));
    ::close(in);
    // What is written is the last block read: the bytes do not matter, only
    // that as many go through the page cache to the disk as the tool writes.
    if (filled < kBlock) std::memset(buffer.get() + filled, 'x', kBlock - filled);
    const int out = ::open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) return fail("cannot create", output);
    for (std::uint64_t left = bytes; left > 0;) {
        const std::size_t size = left < kBlock ? static_cast<std::size_t>(left) : kBlock;
        if (!write_all(out, buffer.get(), size)) return fail("cannot write", output);
        left -= size;
    }
    if (::close(out) != 0) return fail("cannot close", output);
    return 0;
}

std::uint32_t word(const unsigned char* bytes, std::uint64_t at) {
    std::uint32_t value;
    std::memcpy(&value, bytes + at, 4);
    return value;
}

int tables(const char* input) {
    const int fd = ::open(input, O_RDONLY);
    if (fd < 0) return fail("cannot open", input);
    struct stat status {};
    if (::fstat(fd, &status) != 0) return fail("cannot stat", input);
    const auto size = static_cast<std::uint64_t>(status.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) return fail("cannot map", input);
    const auto* bytes = static_cast<const unsigned char*>(mapped);
    const std::uint64_t shoff = word(bytes, 32);
    const unsigned shnum = bytes[48] | bytes[49] << 8;
    std::uint32_t sum = 0;
    auto read_section = [&](std::uint64_t header) {
        const std::uint64_t offset = word(bytes, header + 16), length = word(bytes, header + 20);
        if (offset + length > size) return;
        for (std::uint64_t at = offset; at + 4 <= offset + length; at += 4) sum += word(bytes, at);
    };
    for (unsigned i = 0; i < shnum && shoff + 40 * (i + 1) <= size; ++i) {
        const std::uint64_t header = shoff + 40 * std::uint64_t{i};
        const std::uint32_t type = word(bytes, header + 4);
        if (type == 5 || type == 0x6ffffff6) read_section(header);
        if (type == 11) {
            read_section(header);
            const std::uint64_t names = shoff + 40 * std::uint64_t{word(bytes, header + 24)};
            if (names + 40 <= size) read_section(names);
        }
    }
    ::munmap(mapped, size);
    ::close(fd);
    // Printed so that the reads cannot be left out.
    std::printf("%08x\n", sum);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "copy") == 0)
        return copy(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
    if (argc == 3 && std::strcmp(argv[1], "tables") == 0) return tables(argv[2]);
    std::fputs("usage: bench_baseline copy INPUT OUTPUT BYTES | bench_baseline tables INPUT\n", stderr);
    return 2;
}
