// Expected report texts kept as files under tests/golden/.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace quorvix::test {

inline std::string read_golden(const std::string& name) {
    // The path comes from this header's own location at compile time, so tests/support/golden.h
    // gives tests/golden/<name>; reading is binary, so line endings stay as stored.
    const auto path = std::filesystem::path(__FILE__).parent_path().parent_path() / "golden" / name;
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("missing golden file " + path.string());
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace quorvix::test
