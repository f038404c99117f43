// -check, and the report's note on tables that miss names: every dynamic
// symbol looked up through the file's hash tables as a loader looks it up,
// with the lookups -gnuhash judges its tables by, and the file only read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "elf/image.h"
#include "hash/hash_report.h"

namespace quorvix {

// A dynamic symbol that a table's lookup of its name does not find.
struct SymbolMiss {
    std::uint32_t index = 0;
    std::string_view name;  // a view into the image
    bool gnu = false;       // missed through the GNU table
    bool sysv = false;      // missed through the SysV table
};

struct HashTablesCheck {
    bool has_gnu = false;
    bool has_sysv = false;
    std::uint32_t gnu_hashed = 0;  // symbols the GNU table is to find (symoffset on)
    std::uint32_t sysv_named = 0;  // symbols the SysV table is to find (the named ones)
    std::uint32_t looked_up = 0;   // symbols one table or both are to find
    std::uint32_t gnu_missed = 0;
    std::uint32_t sysv_missed = 0;
    // With MissDetail::every_miss: each symbol one table or both miss, by
    // index.
    std::vector<SymbolMiss> misses;

    // One line for each miss, "Dynamic symbol 12 (foo) is not found through
    // the GNU hash table.", the names' control bytes shown escaped
    // (report/terminal_text.h), handed to `put` a block of lines at a time.
    void miss_lines(const std::function<void(std::string_view)>& put) const;
    // The last line of -check (MissDetail::every_miss): "All 40 dynamic symbols found through the GNU
    // and SysV hash tables.", or how many were not, and the -gnuhash command
    // for `file` that rebuilds the tables.
    std::string summary(std::string_view file) const;
    // The report's note ("Note: the GNU hash table misses 3 of 40 dynamic
    // symbols; quorvix -gnuhash FILE rebuilds it."); empty when nothing is
    // missed.
    std::string note(std::string_view file) const;
};

// What the caller needs: every miss with its name (-check), or how many
// there are (the report's note).
enum class MissDetail { counts, every_miss };

// Looks up every symbol of a file -gnuhash accepts (of either class, read
// as -gnuhash reads it): each hashed symbol through the GNU table, each
// named one through the SysV table. The refusal is one line without a
// prefix: the file is one -gnuhash refuses to read, or the SysV table's
// chains are too tangled to follow.
//
// `walks`, the report's walks of the SysV chains of the same file, stand in
// for the SysV lookups (MissDetail::counts only) where they are the
// loader's: of the very table, symbols and names the lookups read, every
// walk to its end, on chains that neither meet nor loop. Then a symbol's
// name is found exactly when its own bucket's walk comes to it, which the
// report has judged for every symbol on a chain.
std::variant<HashTablesCheck, std::string> check_hash_tables(const Image& image, MissDetail detail,
                                                             const SysvChainWalks* walks = nullptr);

}  // namespace quorvix
