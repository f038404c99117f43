// The command line turned into a command: the rules scripts rely on.
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvix {
namespace {

// What a command is, as one comparable line.
std::string describe(const Command& command) {
    return std::visit(
        [](const auto& c) -> std::string {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, ShowUsage>) {
                return "usage";
            } else if constexpr (std::is_same_v<C, CommandError>) {
                return "error: " + c.line;
            } else if constexpr (std::is_same_v<C, ReportCommand>) {
                return "report " + c.file;
            } else if constexpr (std::is_same_v<C, HashCommand>) {
                return "hash " + c.file;
            } else if constexpr (std::is_same_v<C, GnuHashCommand>) {
                return "gnuhash " + c.file;
            } else {
                std::string line = "rename " + c.file;
                for (const RenamePair& pair : c.pairs) line += " " + pair.old_name + "->" + pair.new_name;
                return line;
            }
        },
        command);
}

std::string parse(std::vector<const char*> args) {
    args.insert(args.begin(), "quorvix");
    return describe(parse_command_line(static_cast<int>(args.size()), args.data()));
}

TEST(CommandLine, SpecifiedRules) {
    const struct {
        std::vector<const char*> args;
        std::string command;
    } cases[] = {
        {{}, "usage"},
        {{"lib.so"}, "report lib.so"},
        {{"-hash"}, "report -hash"},  // a lone argument is the file name
        {{"-r", "lib.so"}, "report lib.so"},
        {{"-hash", "lib.so"}, "hash lib.so"},
        {{"-HaSh", "lib.so", "ignored", "too"}, "hash lib.so"},
        {{"-x", "lib.so"}, "report lib.so"},
        {{"hash", "lib.so"}, "report lib.so"},  // no leading "-": not the option
        {{"-hashx", "lib.so"}, "report lib.so"},
        {{"-GNUHASH", "lib.so", "extra"}, "gnuhash lib.so"},
        {{"-rename", "lib.so", "a", "b"}, "rename lib.so a->b"},
        {{"-rename", "lib.so", "a"}, "error: Usage: Quorvix.exe -rename filename old_name new_name"},
        {{"-rename", "lib.so"}, "error: Usage: Quorvix.exe -rename filename old_name new_name"},
        {{"-r", nullptr}, "error: No filename specified."},
        {{nullptr, "lib.so"}, "report lib.so"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const char* arg : c.args) shown += std::string(arg ? arg : "(null)") + " ";
        EXPECT_EQ(parse(c.args), c.command) << shown;
    }
}

}  // namespace
}  // namespace quorvix
