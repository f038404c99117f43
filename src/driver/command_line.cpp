/*
 * Turns the program's arguments into one Command plus warning lines, reads -rename map files, and
 * holds the help and version texts. parse_command_line decides by argument count: one argument is
 * a file to report on, and two or more are an option and a file. Only -rename reads further
 * arguments. An unknown option still yields the report, and report_option_warning explains it with
 * meant_spelling, which compares names stripped by bare_name and allows an edit_distance of at
 * most 1.
 */
#include "driver/command_line.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/platform.h"

#ifndef QUORVIX_VERSION
#error "QUORVIX_VERSION comes from the build: the version of project()"
#endif

namespace quorvix {
namespace {

constexpr std::string_view kWarning = "quorvix: warning: ";

bool is_any_of(const char* text, std::initializer_list<std::string_view> spellings) {
    return std::find(spellings.begin(), spellings.end(), std::string_view(text)) != spellings.end();
}
// Exact, case-sensitive matches, unlike the command options, so --HELP is not taken as help.
bool asks_for_help(const char* text) { return is_any_of(text, {"--help", "-h"}); }
bool asks_for_version(const char* text) { return is_any_of(text, {"--version", "-V"}); }

// The options the tool takes, as a mistyped one is compared with them.
constexpr std::array<std::string_view, 5> kCommandOptions = {"-r", "-hash", "-gnuhash", "-rename", "-check"};

// Letter case is ignored here. The option is copied into a std::string to hand the compare a
// NUL-terminated text.
bool is_command_option(const char* text) {
    return std::any_of(kCommandOptions.begin(), kCommandOptions.end(), [&](std::string_view option) {
        return compare_ignoring_case(text, std::string(option).c_str()) == 0;
    });
}

// An option as it is compared: without the hyphens in front, in lower
// case ("--GnuHash" comes to "gnuhash").
std::string bare_name(std::string_view option) {
    // find_first_not_of gives npos for an all-hyphen text such as "--". The min turns that into
    // removing everything, which leaves an empty name.
    option.remove_prefix(std::min(option.find_first_not_of('-'), option.size()));
    std::string name(option);
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

// The fewest insertions, deletions, replacements and swaps of neighbouring
// letters that turn one text into the other.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // d[i][j] is the distance between the first i letters of a and the first j of b. Its first row
    // and column count pure insertions or deletions.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1] ? 1 : 0)});
            // "hsah" against "hash" gets d[3][3] = d[1][1] + 1 = 1 from the swapped s and a. The
            // final h adds nothing, so the distance is 1 rather than 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The spelling `text` seems to mean: one it equals but for the hyphens in
// front and the letter case, or misses by a slip of one letter (so that
// -gnu-hash and -Gnu_Hash mean -gnuhash).
std::optional<std::string_view> meant_spelling(std::string_view text, bool with_help) {
    // The five command options always, and --help and --version only for a lone argument, where
    // they can take effect.
    std::vector<std::string_view> spellings(kCommandOptions.begin(), kCommandOptions.end());
    if (with_help) spellings.insert(spellings.end(), {"--help", "--version"});
    const std::string name = bare_name(text);
    std::optional<std::string_view> best;
    std::size_t best_distance = 0;
    for (const std::string_view spelling : spellings) {
        const std::string wanted = bare_name(spelling);
        // Names as short as -r are too near to too much to guess at.
        const std::size_t slip = wanted.size() >= 4 ? 1 : 0;
        // An argument may be long; one that is longer by more than the slip
        // cannot be one.
        if (name.size() > wanted.size() + slip) continue;
        // The length test above keeps this table small however long the argument is. For example,
        // "-Gnu_Hash" becomes "gnu_hash" against "gnuhash", slip 1, and one deletion gives
        // distance 1.
        const std::size_t distance = edit_distance(name, wanted);
        if (distance > slip) continue;
        // Only a strictly smaller distance replaces the best, so on a tie the spelling earlier in
        // the list wins.
        if (!best || distance < best_distance) best = spelling, best_distance = distance;
    }
    return best;
}

std::string quoted(std::string_view text) {
    std::string line(1, '\'');
    line.append(text).push_back('\'');
    return line;
}

// Why the first of two or more arguments asks for the report though it
// reads like something else; nothing when it is -r.
std::optional<std::string> report_option_warning(const char* option, const char* file) {
    std::string problem;
    // -r in any case asks plainly for the report, so there is nothing to warn about.
    if (compare_ignoring_case(option, "-r") == 0) return std::nullopt;
    // Help and version spellings act only as a lone argument. Here they are an unknown option, and
    // the report is still written.
    if (asks_for_help(option) || asks_for_version(option)) {
        problem = "unknown option " + quoted(option) + " (it is read as an option only alone: quorvix " +
                  std::string(option) + ")";
    } else if (option[0] == '-') {
        problem = "unknown option " + quoted(option);
        if (const auto meant = meant_spelling(option, false)) problem += " (did you mean " + std::string(*meant) + "?)";
    } else if (const auto meant = meant_spelling(option, false)) {
        problem = quoted(option) + " is not an option (did you mean " + std::string(*meant) + "?)";
    } else if (is_command_option(file)) {
        problem = quoted(option) + " is not an option (the option comes first: quorvix " + std::string(file) + " " +
                  std::string(option) + ")";
    } else {
        problem = quoted(option) + " is not an option and was ignored (quorvix reads one file per run)";
    }
    // Each form ends by naming the file whose report is written, since the run goes on with it.
    return std::string(kWarning) + problem + "; writing the report of " + file;
}

// A lone argument is the file name; when nothing goes by that name, it may
// have been meant as a command.
std::optional<std::string> lone_argument_warning(const char* argument) {
    if (argument[0] != '-') return std::nullopt;
    std::optional<std::string_view> meant;
    if (is_command_option(argument)) {
        // An exact option in any case, such as "-HASH", is suggested as typed, since it would run
        // with a file after it.
        meant = argument;
    } else {
        meant = meant_spelling(argument, true);
    }
    if (!meant) return std::nullopt;
    // Spellings with a second hyphen (--help, --version) take no file, and each single-hyphen
    // option takes one. The size test keeps index 1 in range.
    const bool takes_file = meant->size() < 2 || (*meant)[1] != '-';
    return std::string(kWarning) + "a single argument is the file name: " + quoted(argument) +
           " (did you mean quorvix " + std::string(*meant) + (takes_file ? " FILE" : "") + "?)";
}

// The arguments after the file name that the command leaves unread.
std::optional<std::string> ignored_arguments_warning(int argc, const char* const* argv) {
    std::string names;
    for (int i = 3; i < argc; ++i) {
        if (argv[i] == nullptr) continue;
        if (!names.empty()) names += ' ';
        names += quoted(argv[i]);
    }
    if (names.empty()) return std::nullopt;
    return std::string(kWarning) + "ignored after the file name: " + names;
}

}  // namespace

int compare_ignoring_case(const char* left, const char* right) { return platform::compare_ignoring_case(left, right); }

CommandLine parse_command_line(int argc, const char* const* argv, const NameExists& exists) {
    if (argc < 2) return {ShowUsage{}, {}};
    const char* option = argc >= 3 ? argv[1] : "-r";
    const char* file = argc >= 3 ? argv[2] : argv[1];
    // A null option is taken as -r, while a null file name leaves nothing to run on.
    if (option == nullptr) option = "-r";
    if (file == nullptr) return {CommandError{"No filename specified."}, {}};

    CommandLine line{ReportCommand{file}, {}};
    if (argc == 2) {
        // An existing name wins over help and version, so a file called -h is reported on. The
        // exists callback decides.
        if (exists(file)) return line;
        if (asks_for_help(file)) return {HelpCommand{}, {}};
        if (asks_for_version(file)) return {VersionCommand{}, {}};
        if (auto warning = lone_argument_warning(file)) line.warnings.push_back(*warning);
        return line;
    }

    // Only -rename reads past the file name, and it produces no warnings.
    if (compare_ignoring_case(option, "-rename") == 0) {
        const CommandError usage{"Usage: Quorvix.exe -rename filename old_name new_name"};
        // Exactly one further argument starting with '@' names a map file: the text after '@',
        // read later by the run, with pairs left empty.
        if (argc == 4 && argv[3] != nullptr && argv[3][0] == '@') {
            return {RenameCommand{file, {}, std::string(argv[3] + 1)}, {}};
        }
        // Pairs after the file name: as many old names as new ones.
        if (argc < 5 || (argc - 3) % 2 != 0) return {usage, {}};
        RenameCommand rename{file, {}, std::nullopt};
        // argc 5 gives one pair (argv[3], argv[4]) and argc 7 gives two. argc 4 or 6 was refused
        // above.
        for (int i = 3; i + 1 < argc; i += 2) {
            // A null entry refuses the whole command rather than being skipped, so no pair goes
            // missing.
            if (argv[i] == nullptr || argv[i + 1] == nullptr) return {usage, {}};
            rename.pairs.push_back({argv[i], argv[i + 1]});
        }
        return {std::move(rename), {}};
    }
    if (compare_ignoring_case(option, "-hash") == 0) {
        line.command = HashCommand{file};
    } else if (compare_ignoring_case(option, "-gnuhash") == 0) {
        line.command = GnuHashCommand{file};
    } else if (compare_ignoring_case(option, "-check") == 0) {
        line.command = CheckCommand{file};
    } else if (auto warning = report_option_warning(option, file)) {
        line.warnings.push_back(*warning);
    }
    if (auto warning = ignored_arguments_warning(argc, argv)) line.warnings.push_back(*warning);
    return line;
}

// Lines are numbered from 1 and every line counts, blank, comment or faulty. This way messages and
// RenamePair::line point at the file's own lines.
RenameMap parse_rename_map(std::string_view text, std::string_view map_name) {
    RenameMap map;
    constexpr std::string_view kBlank = " \t\r\v\f";
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A trailing '\n' leaves text empty, so no extra empty line is counted.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const std::string where = std::string(map_name) + ":" + std::to_string(number) + ": ";
        if (line.find('\0') != std::string_view::npos) {
            map.errors.push_back(where + "the line holds a NUL byte, which no name can.");
            continue;
        }
        std::vector<std::string_view> words;
        for (;;) {
            // '\r' is a blank, so lines ending in "\r\n" split the same as lines ending in "\n".
            const std::size_t begin = line.find_first_not_of(kBlank);
            if (begin == std::string_view::npos) break;
            line.remove_prefix(begin);
            const std::size_t stop = std::min(line.find_first_of(kBlank), line.size());
            words.push_back(line.substr(0, stop));
            line.remove_prefix(stop);
        }
        // A '#' starts a comment only as the first word. "old new #note" is three words and an
        // error.
        if (words.empty() || words.front().front() == '#') continue;
        if (words.size() != 2) {
            map.errors.push_back(where +
                                 (words.size() == 1 ? "one word (" + std::string(words[0]) + ")"
                                                    : std::to_string(words.size()) + " words") +
                                 "; each line holds OLD NEW.");
            continue;
        }
        map.pairs.push_back({std::string(words[0]), std::string(words[1]), number});
    }
    // All or none: one faulty line empties the pairs, so no rename runs on half a map.
    if (!map.errors.empty()) map.pairs.clear();
    return map;
}

std::string version_text() { return "quorvix " QUORVIX_VERSION "\n"; }

std::string help_text() {
    return "Usage: quorvix [OPTION] FILE        (Quorvix.exe on Windows)\n"
           "Reports on a 32-bit ELF file (a shared library, an executable or an object),\n"
           "rebuilds its symbol hash tables and renames its dynamic symbols; -gnuhash,\n"
           "-rename and -check also take 64-bit little-endian files.\n"
           "\n"
           "Options (their letters in any case):\n"
           "  -r FILE        Write the report of FILE to out.txt in the current directory,\n"
           "                 then print its interpreter and needed libraries. The default:\n"
           "                 quorvix FILE does the same.\n"
           "                   quorvix -r libfoo.so\n"
           "  -hash FILE     Rebuild the SysV hash table in place.\n"
           "                   quorvix -hash libfoo.so\n"
           "  -gnuhash FILE  Rebuild the GNU and SysV hash tables, so that every loader\n"
           "                 finds every symbol; the file is replaced whole.\n"
           "                   quorvix -gnuhash libfoo.so\n"
           "  -rename FILE OLD NEW\n"
           "                 Rename a dynamic symbol and rebuild the hash tables; the file\n"
           "                 is replaced whole.\n"
           "                   quorvix -rename libfoo.so foo_open bar_open\n"
           "  -rename FILE OLD NEW [OLD NEW]...\n"
           "                 Rename several at once, all or none.\n"
           "                   quorvix -rename libfoo.so foo_open bar_open foo_end bar_end\n"
           "  -rename FILE @MAPFILE\n"
           "                 The same with the pairs in MAPFILE: OLD NEW on each line.\n"
           "                   quorvix -rename libfoo.so @renames.txt\n"
           "  -check FILE    Look every symbol up through both hash tables, as loaders do;\n"
           "                 reads the file only, and writes nothing.\n"
           "                   quorvix -check libfoo.so\n"
           "  -h, --help     Print this help.\n"
           "  -V, --version  Print the version.\n"
           "\n"
           "A single argument is the file name (--help, -h, --version and -V too, when a\n"
           "file of that name is in the current directory). Arguments after the file name\n"
           "are ignored, but by -rename; an option quorvix does not know writes the report.\n"
           "A command that changes the file computes everything first: a refusal or a\n"
           "failure leaves the file byte for byte as it was.\n"
           "\n"
           "Exit status:\n"
           "  0  done (-check: every lookup works)\n"
           "  1  the usage text, a refusal or a failure, with a line on why\n"
           "  2  -check: a hash table misses a name\n";
}

}  // namespace quorvix
