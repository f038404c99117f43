// The lines the run prints beyond its fixed ones: the line after a failure
// that names the file and the reason, and every line that holds text from
// the file or the command line, whose control bytes are shown escaped
// (report/terminal_text.h) so that they cannot act on the terminal.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "elf/image.h"

namespace quorvix {

// `text` with its control bytes escaped, then a newline, on `stream`.
void print_line(std::FILE* stream, std::string_view text);

// After a failure line: "quorvix: FILE: REASON" on standard error, once the
// failure line has left standard output.
void print_detail(std::string_view file, std::string_view reason);

// Who turned the file down at the identity check.
enum class Reader { report, hash_rebuild, file_edit, check };

// Why the identity check turned down `image` (at least 52 bytes), as its
// identification bytes tell it: "not an ELF file", "a 64-bit ELF file (...)".
std::string identity_refusal_reason(const Image& image, Reader reader);

}  // namespace quorvix
