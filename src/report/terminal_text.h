// Text from the file, or from the command line, on its way to a terminal.
// A control byte would be acted on rather than shown: ESC starts a sequence
// that can clear the screen, move the cursor or retitle the window, and a
// carriage return or backspace can overwrite what was printed before it. So
// every byte below 0x20, and 0x7f, is shown as \xNN; all other bytes pass as
// they are, so names in UTF-8 stay readable. The report file is not terminal
// text: it keeps the file's bytes exactly.
#pragma once

#include <string>
#include <string_view>

namespace quorvix {

constexpr bool is_control_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

// Hands `text` to `put` as pieces of string_view: runs of bytes as they are,
// and "\xNN" for each control byte. Text without control bytes is one piece.
template <class Put>
void for_each_terminal_piece(std::string_view text, Put&& put) {
    constexpr char kDigits[] = "0123456789abcdef";
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_control_byte(text[i])) continue;
        if (i > from) put(text.substr(from, i - from));
        const auto byte = static_cast<unsigned char>(text[i]);
        const char escaped[4] = {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0xf]};
        put(std::string_view(escaped, sizeof escaped));
        from = i + 1;
    }
    if (from < text.size()) put(text.substr(from));
}

inline std::string terminal_text(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for_each_terminal_piece(text, [&](std::string_view piece) { shown += piece; });
    return shown;
}

}  // namespace quorvix
