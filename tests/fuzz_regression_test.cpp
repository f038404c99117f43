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

}  // namespace
}  // namespace quorvix
