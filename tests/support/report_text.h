// Picks report text apart by its numbered banners, so a test can look at
// one entry's block.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvix::test {

inline std::string banner_text(std::string_view word) {
    return "\n ----------------" + std::string(word) + "--------------- \n";
}

// The lines between the banner with `word` and the next banner (or the end
// of the text); empty when there is no such banner.
inline std::string block_after(const std::string& text, std::string_view word) {
    const std::string banner = banner_text(word);
    const std::size_t start = text.find(banner);
    if (start == std::string::npos) return {};
    const std::size_t from = start + banner.size();
    const std::size_t next = text.find("\n ----------------", from);
    return text.substr(from, next == std::string::npos ? std::string::npos : next - from);
}

inline std::size_t count_of(const std::string& text, std::string_view piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
    return count;
}

}  // namespace quorvix::test
