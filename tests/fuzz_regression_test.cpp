// Replays every input the fuzzers ever found a fault with (and the committed
// hostile seeds) through the same harnesses, so a fixed fault stays fixed in
// every build, the sanitizer build included.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "harnesses.h"
#include "support/edit_fixture.h"

namespace quorvix {
namespace {

namespace fs = std::filesystem;
using Harness = std::optional<std::string> (*)(const std::uint8_t*, std::size_t);

// A fuzz input must finish well within a second in the fuzzing build; the
// bound here is looser because debug and sanitizer builds are slower, but a
// walk that is not bounded by the file's size takes far longer than this.
constexpr auto kTimeLimit = std::chrono::seconds(10);

fs::path regression_dir(const std::string& harness) {
    return fs::path(__FILE__).parent_path() / "fuzz-regressions" / harness;
}

std::vector<std::uint8_t> read_input(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void replay(const std::string& harness_name, Harness harness) {
    std::vector<fs::path> inputs;
    for (const auto& entry : fs::directory_iterator(regression_dir(harness_name))) {
        if (entry.is_regular_file() && entry.path().filename().string().front() != '.') inputs.push_back(entry.path());
    }
    ASSERT_FALSE(inputs.empty()) << "no regression inputs in " << regression_dir(harness_name);
    for (const auto& path : inputs) {
        SCOPED_TRACE(path.filename().string());
        const auto input = read_input(path);
        const auto start = std::chrono::steady_clock::now();
        const auto broken = harness(input.data(), input.size());
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(broken, std::nullopt);
        EXPECT_LT(took, kTimeLimit);
    }
}

TEST(FuzzRegressions, ReportModeSurvivesEveryPastFinding) { replay("report", fuzz::fuzz_report); }

TEST(FuzzRegressions, RebuildKeepsItsGuaranteeOnEveryPastFinding) { replay("rebuild", fuzz::fuzz_rebuild); }

// The rebuild harness judges -gnuhash on files of both classes, each with
// its own loader-style lookup: a library whose names were edited, of either
// class, is rebuilt and passes.
TEST(FuzzRegressions, RebuildHarnessJudgesBothClasses) {
    for (const ElfClass c : {ElfClass::elf32, ElfClass::elf64}) {
        SCOPED_TRACE(test::class_name(c));
        test::EditFixture f;
        f.elf_class = c;
        f.load_address = 0x7f0000000000 >> (c == ElfClass::elf64 ? 0 : 24);
        const std::vector<std::string> names = test::linker_order(
            {"", "one", "two", "three", "four", "five", "six", "seven", "eight"}, f.symoffset, f.nbuckets);
        for (std::uint32_t k = 0; k < names.size(); ++k) {
            f.symbols.push_back({names[k], 0x100u * k});
            f.table_names.push_back(names[k]);
            f.relocations.rela.push_back({0x8000 + 8u * k, 1, k, 0});
        }
        for (std::size_t k = 1; k < names.size(); k += 2) f.symbols[k].name[0] = 'X';
        const test::Bytes bytes = f.build().bytes;
        EXPECT_EQ(fuzz::fuzz_rebuild(bytes.data(), bytes.size()), std::nullopt);
    }
}

}  // namespace
}  // namespace quorvix
