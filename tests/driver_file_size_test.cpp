// Sizes near and past 4 GiB, on every build: the whole file is mapped, and a
// size whose low 32 bits are all ones is a size, not a failed size query.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "support/elf_builder.h"
#include "support/tool_runner.h"

namespace quorvix {
namespace {
using test::ElfBuilder;
using test::RunResult;
using test::ScratchDir;

TEST(DriverFileSize, LowWordOfAllOnesIsASize) {
    for (const std::uintmax_t size : {(std::uintmax_t{1} << 32) - 1, (std::uintmax_t{1} << 33) - 1}) {
        // Sparse: the header, then a hole.
        ScratchDir dir;
        dir.write("big.so", ElfBuilder().build());
        std::filesystem::resize_file(dir / "big.so", size);
        const RunResult r = run_tool(dir, {"big.so"});
        EXPECT_EQ(r.status, 0) << size << r.out << r.err;
        EXPECT_EQ(dir.read_text("out.txt").rfind("Type:\t\tDYN (Shared object file)\n", 0), 0u) << size;
    }
}

}  // namespace
}  // namespace quorvix
