// Picks report text apart by its numbered banners, so a test can look at
// one entry's block.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// The text from `from` up to and including the first `to` after it, or
// empty when either is missing.
inline std::string between(const std::string& text, std::string_view from, std::string_view to) {
    const std::size_t start = text.find(from);
    if (start == std::string::npos) return {};
    const std::size_t end = text.find(to, start + from.size());
    return end == std::string::npos ? std::string() : text.substr(start, end + to.size() - start);
}

// The rest of the block's line that starts with `label`, without the
// line's trailing blank; "<missing label>" when no line starts so.
inline std::string field(const std::string& block, std::string_view label) {
    const std::size_t at = ("\n" + block).find("\n" + std::string(label));
    if (at == std::string::npos) return "<missing " + std::string(label) + ">";
    const std::size_t from = at + label.size();
    std::string value = block.substr(from, block.find('\n', from) - from);
    if (!value.empty() && value.back() == ' ') value.pop_back();
    return value;
}

// The blocks behind the numbered banners 0, 1, 2, ... of one report
// section, in one pass; stops at the first number that is missing.
inline std::vector<std::string> numbered_blocks(const std::string& text) {
    constexpr auto npos = std::string::npos;
    std::vector<std::string> blocks;
    for (std::size_t at = text.find(banner_text("0")); at != npos;) {
        const std::size_t from = at + banner_text(std::to_string(blocks.size())).size();
        const std::size_t next = text.find("\n ----------------", from);
        blocks.push_back(text.substr(from, next == npos ? npos : next - from));
        const std::string following = banner_text(std::to_string(blocks.size()));
        at = next != npos && text.compare(next, following.size(), following) == 0 ? next : npos;
    }
    return blocks;
}

}  // namespace quorvix::test
