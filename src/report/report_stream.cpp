#include "report/report_stream.h"

#include <array>
#include <charconv>

namespace quorvix {

void ReportStream::put(std::string_view text) {
    if (cut_) return;
    if (text.size() > room_) {
        cut_ = true;
        append(cut_marker_);
        return;
    }
    room_ -= text.size();
    append(text);
}

void ReportStream::limit_to(std::uint64_t bytes, std::string_view marker) {
    room_ = bytes;
    cut_marker_ = marker;
}

void ReportStream::append(std::string_view text) {
    if (buffer_.size() + text.size() > kCapacity) flush();
    if (text.size() > kCapacity) {
        if (file_) std::fwrite(text.data(), 1, text.size(), file_);
        if (text_) text_->append(text);
        return;
    }
    buffer_.append(text);
}

void ReportStream::put(Hex number) {
    std::array<char, 8> digits{};
    auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number.value, 16).ptr;
    put(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

void ReportStream::put(Signed number) {
    std::array<char, 11> digits{};
    auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number.value).ptr;
    put(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

void ReportStream::put(Unsigned number) {
    std::array<char, 10> digits{};
    auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number.value).ptr;
    put(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

void ReportStream::flush() {
    if (buffer_.empty()) return;
    if (file_) std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
    if (text_) text_->append(buffer_);
    buffer_.clear();
}

}  // namespace quorvix
