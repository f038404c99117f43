// Files made by real compilers and linkers, built once and then shared by
// every test process: ctest runs each test in a process of its own, and
// without a shared copy every one of them would run the toolchain again.
//
// A fixture lives under the build tree's fixture directory, in a folder
// named by a hash of its recipe: the names and text of its source files, its
// commands, and the identity (path, size, modification time) of each program
// the commands run and of each file they name by absolute path. A changed
// recipe, or an upgraded compiler, so makes a new fixture; an unchanged one
// is built once per fixture directory. It is built in a temporary folder
// beside and renamed into place under a lock of its own, so that test
// processes running at once build it once, and a build that fails or is
// interrupted leaves nothing a later run would take for the fixture.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quorvix::test {

using Command = std::vector<std::string>;

Command operator+(Command left, const Command& right);

struct FixtureRecipe {
    std::vector<std::pair<std::string, std::string>> files{};  // written first: name, text
    std::vector<std::string> directories{};                    // made next
    std::vector<Command> commands{};                           // then run in order, in the fixture's folder
};

// The folder holding what `recipe` made. Its files are shared by every test:
// copy them before changing them. A failed build is a fatal test failure,
// and the path is then empty.
std::filesystem::path built_fixture(const FixtureRecipe& recipe);

// Copies `files` (paths relative to the fixture, e.g. "real/libgreet.so")
// from the fixture of `recipe` into the same places under `to`; a failed
// build is a fatal test failure.
void install_fixture(const FixtureRecipe& recipe, const std::filesystem::path& to,
                     const std::vector<std::string>& files);

}  // namespace quorvix::test
