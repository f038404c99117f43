#include "driver/command_line.h"

#include "driver/platform.h"

namespace quorvix {

int compare_ignoring_case(const char* left, const char* right) { return platform::compare_ignoring_case(left, right); }

Command parse_command_line(int argc, const char* const* argv) {
    if (argc < 2) return ShowUsage{};
    const char* option = argc >= 3 ? argv[1] : "-r";
    const char* file = argc >= 3 ? argv[2] : argv[1];
    if (option == nullptr) option = "-r";
    if (file == nullptr) return CommandError{"No filename specified."};

    if (compare_ignoring_case(option, "-hash") == 0) return HashCommand{file};
    if (compare_ignoring_case(option, "-gnuhash") == 0) return GnuHashCommand{file};
    if (compare_ignoring_case(option, "-rename") == 0) {
        if (argc < 5 || argv[3] == nullptr || argv[4] == nullptr) {
            return CommandError{"Usage: Quorvix.exe -rename filename old_name new_name"};
        }
        return RenameCommand{file, {{argv[3], argv[4]}}};
    }
    return ReportCommand{file};
}

}  // namespace quorvix
