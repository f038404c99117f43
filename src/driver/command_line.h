// The command line turned into the one thing the run is to do. The rules
// are those users and scripts rely on: a single argument is the file name;
// otherwise the first argument is the option and the second the file name,
// and the arguments after it are ignored (but by -rename, which takes its
// names there); option letters may be in any case, and an option the tool
// does not know asks for the report. Only a single argument that names
// nothing in the current directory may ask for the help or the version
// instead.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvix {

// No arguments: the usage text.
struct ShowUsage {};

// --help or -h alone: the help text.
struct HelpCommand {};

// --version or -V alone: the version.
struct VersionCommand {};

// A command that cannot run as given: the one line that says so.
struct CommandError {
    std::string line;
};

struct ReportCommand {
    std::string file;
};

// -hash: the SysV table rebuilt in place.
struct HashCommand {
    std::string file;
};

// -gnuhash: both hash tables rebuilt, the file replaced.
struct GnuHashCommand {
    std::string file;
};

// -check: every symbol looked up through the hash tables, the file only
// read.
struct CheckCommand {
    std::string file;
};

struct RenamePair {
    std::string old_name;
    std::string new_name;
    std::size_t line = 0;  // its line in the map file; 0 for a pair of the command line
};

// -rename: dynamic symbols renamed, the file replaced. The pairs are given
// on the command line, or in a map file (-rename FILE @MAPFILE), which the
// run reads: then `pairs` is empty and `map_file` names it.
struct RenameCommand {
    std::string file;
    std::vector<RenamePair> pairs;
    std::optional<std::string> map_file;
};

// The pairs of a map file named `map_name`: one "OLD NEW" a line, the two
// separated by white space; blank lines and lines whose first character
// other than white space is '#' are ignored. A line of one word or of more
// than two, or one that holds a NUL byte, is an error: one line each
// ("renames.map:3: ..."), and then no pairs.
struct RenameMap {
    std::vector<RenamePair> pairs;
    std::vector<std::string> errors;
};
RenameMap parse_rename_map(std::string_view text, std::string_view map_name);

using Command = std::variant<ShowUsage, HelpCommand, VersionCommand, CommandError, ReportCommand, HashCommand,
                             GnuHashCommand, RenameCommand, CheckCommand>;

// Whether anything goes by `name` in the current directory.
using NameExists = std::function<bool(const char* name)>;

struct CommandLine {
    Command command;
    // What the arguments seem to get wrong though the command runs as
    // given (a mistyped option, an argument that is ignored), one line each
    // for standard error, as the user typed them: the text is not escaped.
    std::vector<std::string> warnings;
};

// `argv` as the runtime hands it over: argv[0] is the program, argc counts
// it. Entries may be null.
CommandLine parse_command_line(int argc, const char* const* argv, const NameExists& exists);

// 0 when the two texts are equal apart from the case of ASCII letters.
int compare_ignoring_case(const char* left, const char* right);

// The texts --help and --version print, each ending in a newline.
std::string help_text();
std::string version_text();

}  // namespace quorvix
