// The command line turned into a command: the rules scripts rely on.
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quorvix {
namespace {

// What a command is, as one comparable line.
std::string describe(const Command& command) {
    // Turns each alternative of the Command variant into one line so tables can compare commands
    // as strings. The last branch takes every alternative not named above and reads its file, its
    // rename pairs and its optional map file.
    return std::visit(
        [](const auto& c) -> std::string {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, ShowUsage>) {
                return "usage";
            } else if constexpr (std::is_same_v<C, HelpCommand>) {
                return "help";
            } else if constexpr (std::is_same_v<C, VersionCommand>) {
                return "version";
            } else if constexpr (std::is_same_v<C, CommandError>) {
                return "error: " + c.line;
            } else if constexpr (std::is_same_v<C, ReportCommand>) {
                return "report " + c.file;
            } else if constexpr (std::is_same_v<C, HashCommand>) {
                return "hash " + c.file;
            } else if constexpr (std::is_same_v<C, GnuHashCommand>) {
                return "gnuhash " + c.file;
            } else if constexpr (std::is_same_v<C, CheckCommand>) {
                return "check " + c.file;
            } else {
                std::string line = "rename " + c.file;
                for (const RenamePair& pair : c.pairs) line += " " + pair.old_name + "->" + pair.new_name;
                // An empty map name, as "@" alone gives, still prints "map " with its trailing
                // space, which the "@" case in SpecifiedRules relies on.
                if (c.map_file) line += " map " + *c.map_file;
                return line;
            }
        },
        command);
}

// `args` is taken by value, so putting the program name in front as argv[0] leaves the caller's
// table alone. The existence callback looks each name up in `existing`, so unless a case lists a
// name, no file goes by it. argc counts every entry, null pointers included.
CommandLine read(std::vector<const char*> args, const std::set<std::string>& existing = {}) {
    args.insert(args.begin(), "quorvix");
    return parse_command_line(static_cast<int>(args.size()), args.data(),
                              [&](const char* name) { return existing.count(name) != 0; });
}

// Parses with no existing files and keeps only the command, leaving any warnings out.
std::string parse(std::vector<const char*> args) { return describe(read(std::move(args)).command); }

// Each row reads as follows: the option comes first and is matched in any letter case, but only
// with its single leading '-' and its exact letters. Arguments after the file name are dropped. A
// lone argument is always the file name. Rename needs whole OLD NEW pairs, or one argument that
// starts with '@', which names a map file. A null argument in the option place is passed over,
// while a null file name is an error.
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
        {{"-check", "lib.so"}, "check lib.so"},
        {{"-Check", "-check"}, "check -check"},
        {{"-check"}, "report -check"},
        {{"-rename", "lib.so", "a", "b"}, "rename lib.so a->b"},
        {{"-rename", "lib.so", "a", "b", "b", "a"}, "rename lib.so a->b b->a"},
        {{"-rename", "lib.so", "@pairs.map"}, "rename lib.so map pairs.map"},
        {{"-rename", "lib.so", "@"}, "rename lib.so map "},
        {{"-rename", "lib.so", "a"}, "error: Usage: Quorvix.exe -rename filename old_name new_name"},
        {{"-rename", "lib.so", "a", "b", "c"}, "error: Usage: Quorvix.exe -rename filename old_name new_name"},
        {{"-rename", "lib.so", "a", "b", "c", nullptr}, "error: Usage: Quorvix.exe -rename filename old_name new_name"},
        {{"-rename", "lib.so"}, "error: Usage: Quorvix.exe -rename filename old_name new_name"},
        {{"-r", nullptr}, "error: No filename specified."},
        {{nullptr, "lib.so"}, "report lib.so"},
    };
    for (const auto& c : cases) {
        std::string shown;
        // A null argument is shown as "(null)", because building a std::string from a null pointer
        // is undefined.
        for (const char* arg : c.args) shown += std::string(arg ? arg : "(null)") + " ";
        EXPECT_EQ(parse(c.args), c.command) << shown;
    }
}

// A lone --help, -h, --version or -V asks for the help or the version only
// while no file goes by that name: a single argument is the file name first.
TEST(CommandLine, HelpAndVersionOnlyWhereNoFileHasTheName) {
    // The `existing` column decides these cases. "--help" with a file of that name is a report,
    // while "-V" next to a file named "-h" is still the version.
    const struct {
        std::vector<const char*> args;
        std::set<std::string> existing;
        std::string command;
    } cases[] = {
        {{"--help"}, {}, "help"},
        {{"-h"}, {}, "help"},
        {{"--version"}, {}, "version"},
        {{"-V"}, {}, "version"},
        {{"--help"}, {"--help"}, "report --help"},
        {{"-h"}, {"-h"}, "report -h"},
        {{"--version"}, {"--version"}, "report --version"},
        {{"-V"}, {"-V"}, "report -V"},
        {{"-V"}, {"-h"}, "version"},
        {{"-H"}, {}, "report -H"},  // the letters of these are not in any case
        {{"-v"}, {}, "report -v"},
        {{"--HELP"}, {}, "report --HELP"},
        {{"--help", "lib.so"}, {}, "report lib.so"},  // the option place: any unknown text is the report
        {{"-r", "--help"}, {}, "report --help"},
    };
    for (const auto& c : cases) {
        std::string shown;
        // These rows hold no null arguments, so the shown line needs no "(null)" guard.
        for (const char* arg : c.args) shown += std::string(arg) + " ";
        EXPECT_EQ(describe(read(c.args, c.existing).command), c.command) << shown;
    }
}

// Arguments that look mistyped run as given, with a line that says what was
// read and what may have been meant.
TEST(CommandLine, WarningsForArgumentsThatLookMistyped) {
    // Every warning starts with this prefix; each row lists the full lines that follow it.
    const std::string w = "quorvix: warning: ";
    const struct {
        std::vector<const char*> args;
        std::set<std::string> existing;
        std::string command;
        std::vector<std::string> warnings;
    } cases[] = {
        {{"--gnuhash", "lib.so"},
         {},
         "report lib.so",
         {w + "unknown option '--gnuhash' (did you mean -gnuhash?); writing the report of lib.so"}},
        {{"-gnu-hash", "lib.so"},
         {},
         "report lib.so",
         {w + "unknown option '-gnu-hash' (did you mean -gnuhash?); writing the report of lib.so"}},
        {{"-Gnu_Hash", "lib.so"},
         {},
         "report lib.so",
         {w + "unknown option '-Gnu_Hash' (did you mean -gnuhash?); writing the report of lib.so"}},
        {{"--hash", "lib.so"},
         {},
         "report lib.so",
         {w + "unknown option '--hash' (did you mean -hash?); writing the report of lib.so"}},
        {{"--rename", "lib.so", "a", "b"},
         {},
         "report lib.so",
         {w + "unknown option '--rename' (did you mean -rename?); writing the report of lib.so",
          w + "ignored after the file name: 'a' 'b'"}},
        {{"--hsah", "lib.so"},
         {},
         "report lib.so",
         {w + "unknown option '--hsah' (did you mean -hash?); writing the report of lib.so"}},
        {{"-check", "lib.so", "extra"}, {}, "check lib.so", {w + "ignored after the file name: 'extra'"}},
        {{"-check"},
         {},
         "report -check",
         {w + "a single argument is the file name: '-check' (did you mean quorvix -check FILE?)"}},
        {{"-gnuhsh", "lib.so"},
         {},
         "report lib.so",
         {w + "unknown option '-gnuhsh' (did you mean -gnuhash?); writing the report of lib.so"}},
        {{"-chek", "lib.so"},
         {},
         "report lib.so",
         {w + "unknown option '-chek' (did you mean -check?); writing the report of lib.so"}},
        {{"--chek", "lib.so"},
         {},
         "report lib.so",
         {w + "unknown option '--chek' (did you mean -check?); writing the report of lib.so"}},
        {{"-x", "lib.so"}, {}, "report lib.so", {w + "unknown option '-x'; writing the report of lib.so"}},
        {{"-hashes", "lib.so"}, {}, "report lib.so", {w + "unknown option '-hashes'; writing the report of lib.so"}},
        {{"--help", "lib.so"},
         {},
         "report lib.so",
         {w + "unknown option '--help' (it is read as an option only alone: quorvix --help); writing the report of "
              "lib.so"}},
        {{"hash", "lib.so"},
         {},
         "report lib.so",
         {w + "'hash' is not an option (did you mean -hash?); writing the report of lib.so"}},
        {{"a.so", "b.so"},
         {"a.so", "b.so"},
         "report b.so",
         {w + "'a.so' is not an option and was ignored (quorvix reads one file per run); writing the report of b.so"}},
        {{"lib.so", "-gnuhash"},
         {"lib.so"},
         "report -gnuhash",
         {w + "'lib.so' is not an option (the option comes first: quorvix -gnuhash lib.so); writing the report of "
              "-gnuhash"}},
        {{"-r", "lib.so", "extra"}, {}, "report lib.so", {w + "ignored after the file name: 'extra'"}},
        {{"-HASH", "lib.so", "x", "y"}, {}, "hash lib.so", {w + "ignored after the file name: 'x' 'y'"}},
        {{"-gnuhash", "lib.so", "old", "new"}, {}, "gnuhash lib.so", {w + "ignored after the file name: 'old' 'new'"}},
        {{"-gnuhash"},
         {},
         "report -gnuhash",
         {w + "a single argument is the file name: '-gnuhash' (did you mean quorvix -gnuhash FILE?)"}},
        {{"--rename"},
         {},
         "report --rename",
         {w + "a single argument is the file name: '--rename' (did you mean quorvix -rename FILE?)"}},
        {{"-help"},
         {},
         "report -help",
         {w + "a single argument is the file name: '-help' (did you mean quorvix --help?)"}},
        // Nothing is said where the arguments read as they were meant.
        {{"-r", "lib.so"}, {}, "report lib.so", {}},
        {{"-R", "lib.so"}, {}, "report lib.so", {}},
        {{"lib.so"}, {"lib.so"}, "report lib.so", {}},
        {{"-gnuhash"}, {"-gnuhash"}, "report -gnuhash", {}},  // a file of that name: it is meant
        {{"-x"}, {}, "report -x", {}},
        {{"-hash", "lib.so"}, {}, "hash lib.so", {}},
        {{"-rename", "lib.so", "a", "b", "c", "d"}, {}, "rename lib.so a->b c->d", {}},
    };
    // Both the command and the whole list of warnings, in order, must match. An empty list means
    // the parser said nothing.
    for (const auto& c : cases) {
        std::string shown;
        for (const char* arg : c.args) shown += std::string(arg) + " ";
        const CommandLine line = read(c.args, c.existing);
        EXPECT_EQ(describe(line.command), c.command) << shown;
        EXPECT_EQ(line.warnings, c.warnings) << shown;
    }
}

// A map file: its pairs with their line numbers, or one line per line that
// is not a pair, and then no pairs at all.
TEST(RenameMapFile, PairsAndTheLinesThatAreNot) {
    // Line numbers start at 1 and count blank and comment lines too. For example, "foo mylib_foo"
    // is pair 3 because a comment and a blank line come before it. A trailing "\r" is not kept in
    // a name: "baz qux\r\n" gives "qux". One bad line gives an error naming the map file and line,
    // and leaves no pairs at all.
    const struct {
        const char* what;
        std::string text;
        std::vector<std::string> pairs;  // "line:old->new"
        std::vector<std::string> errors;
    } cases[] = {
        {"pairs, blanks and comments",
         "# prefix the exports\n\nfoo mylib_foo\n  \t bar\tmylib_bar  \n   # indented comment\r\nbaz qux\r\n",
         {"3:foo->mylib_foo", "4:bar->mylib_bar", "6:baz->qux"},
         {}},
        {"no newline at the end", "a b", {"1:a->b"}, {}},
        {"nothing but comments", "#\n\n", {}, {}},
        {"one word and three",
         "a b\nlonely\nc d\none two three\n",
         {},
         {"m.map:2: one word (lonely); each line holds OLD NEW.", "m.map:4: 3 words; each line holds OLD NEW."}},
        {"a NUL byte",
         std::string("a b\nc\0d e\n", 10),
         {},
         {"m.map:2: the line holds a NUL byte, which no name can."}},
        {"a '#' after the first word is part of a name", "a #b\n", {"1:a->#b"}, {}},
    };
    for (const auto& c : cases) {
        // The second argument is the name the error lines start with, as in "m.map:2:".
        const RenameMap map = parse_rename_map(c.text, "m.map");
        std::vector<std::string> pairs;
        for (const RenamePair& pair : map.pairs) {
            // Each pair is shown as "line:old->new" so that the line it came from is compared
            // along with the names.
            pairs.push_back(std::to_string(pair.line) + ":" + pair.old_name + "->" + pair.new_name);
        }
        EXPECT_EQ(pairs, c.pairs) << c.what;
        EXPECT_EQ(map.errors, c.errors) << c.what;
    }
}

}  // namespace
}  // namespace quorvix
