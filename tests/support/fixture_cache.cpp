#include "support/fixture_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "support/fuzz_seeds.h"
#include "support/tool_runner.h"

namespace quorvix::test {
namespace fs = std::filesystem;

Command operator+(Command left, const Command& right) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

namespace {

constexpr const char* kRecipeFile = "recipe.txt";

void fail(const std::string& message) { FAIL() << message; }

// Where execvp finds `program`.
fs::path on_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder.empty() ? "." : folder) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return program;
}

// The file behind `path`, its size and modification time: what changes when
// a package upgrade replaces it.
std::string identity(const fs::path& path) {
    std::error_code error;
    const fs::path real = fs::canonical(path, error);
    struct stat st {};
    if (error || ::stat(real.c_str(), &st) != 0) return path.string() + " missing";
    return real.string() + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
}

// Each string with its length in front, so that no two recipes read alike.
std::string counted(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

std::string recipe_text(const FixtureRecipe& recipe) {
    std::string text;
    for (const auto& [name, body] : recipe.files) text += "file " + counted(name) + " " + counted(body) + "\n";
    for (const std::string& folder : recipe.directories) text += "directory " + counted(folder) + "\n";
    for (const Command& command : recipe.commands) {
        text += "run";
        for (const std::string& word : command) text += " " + counted(word);
        text += "\n";
        if (!command.empty()) text += "program " + identity(on_path(command[0])) + "\n";
        for (const std::string& word : command) {
            if (word.starts_with('/') && fs::is_regular_file(word)) text += "uses " + identity(word) + "\n";
        }
    }
    return text;
}

// The folder's name; the recipe kept in the folder is compared in full
// before the folder is used.
std::string key_of(const std::string& text) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a(text.data(), text.size())));
    return hex;
}

std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool write_text(const fs::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    return static_cast<bool>(file);
}

// An exclusive lock on a file, held while this lives; the system drops it
// when the process ends, however it ends.
class FileLock {
public:
    explicit FileLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        if (fd_ < 0) return;
        int status;
        while ((status = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
        }
        held_ = status == 0;
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

enum class Found { no, yes, other_recipe };

// Whether the fixture made from `text` is at `done`. A folder is renamed into
// place only once it is complete; one there that was made from another
// recipe (two recipes of one hash) is not taken.
Found look_for(const fs::path& done, const std::string& text) {
    if (!fs::exists(done)) return Found::no;
    return read_text(done / kRecipeFile) == text ? Found::yes : Found::other_recipe;
}

}  // namespace

fs::path built_fixture(const FixtureRecipe& recipe) {
    const std::string text = recipe_text(recipe);
    const std::string key = key_of(text);
    const fs::path root = QUORVIX_TEST_FIXTURE_DIR;
    const fs::path done = root / key;
    const auto found = [&] {
        const Found f = look_for(done, text);
        if (f == Found::other_recipe) fail(done.string() + " holds the fixture of another recipe; remove it");
        return f;
    };
    if (const Found f = found(); f != Found::no) return f == Found::yes ? done : fs::path();

    std::error_code error;
    fs::create_directories(root, error);
    if (error) {
        fail("cannot make " + root.string() + ": " + error.message());
        return {};
    }
    const FileLock lock(root / (key + ".lock"));
    if (!lock.held()) {
        fail("cannot lock " + (root / (key + ".lock")).string() + ": " + std::strerror(errno));
        return {};
    }
    // Another process may have built it while this one waited for the lock.
    if (const Found f = found(); f != Found::no) return f == Found::yes ? done : fs::path();

    // Folders of this recipe's builds that were interrupted: while the lock
    // is held, no other process builds it.
    const std::string temporary_prefix = key + ".tmp-";
    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.path().filename().string().starts_with(temporary_prefix)) fs::remove_all(entry.path(), error);
    }
    std::string pattern = (root / (temporary_prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail("mkdtemp " + pattern + ": " + std::strerror(errno));
        return {};
    }
    const fs::path building = pattern;
    const auto give_up = [&](const std::string& message) {
        fs::remove_all(building, error);
        fail(message);
        return fs::path();
    };
    fs::permissions(building, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    for (const auto& [name, body] : recipe.files) {
        if (!write_text(building / name, body)) return give_up("cannot write " + (building / name).string());
    }
    for (const std::string& folder : recipe.directories) fs::create_directories(building / folder);
    for (const Command& command : recipe.commands) {
        const RunResult r = run_program(building, command);
        if (r.status != 0) {
            return give_up(command[0] + " " + command.back() + " (status " + std::to_string(r.status) + "):\n" + r.err);
        }
    }
    if (!write_text(building / kRecipeFile, text)) return give_up("cannot write " + (building / kRecipeFile).string());
    if (::rename(building.c_str(), done.c_str()) != 0) {
        return give_up("cannot rename " + building.string() + " to " + done.string() + ": " + std::strerror(errno));
    }
    return done;
}

void install_fixture(const FixtureRecipe& recipe, const fs::path& to, const std::vector<std::string>& files) {
    const fs::path from = built_fixture(recipe);
    if (from.empty()) return;
    for (const std::string& file : files) {
        fs::create_directories((to / file).parent_path());
        fs::copy_file(from / file, to / file, fs::copy_options::overwrite_existing);
    }
}

}  // namespace quorvix::test
