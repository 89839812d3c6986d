// Checks on the database path that must happen before DuckDB opens it.
#include <sys/stat.h>

#include <cstddef>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "ops.hpp"

namespace tarrowby {
namespace {

constexpr char kInMemory[] = ":memory:";

bool starts_with_ignoring_case(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != prefix[i]) {
            return false;
        }
    }
    return true;
}

// DuckDB expands a leading "~" to the home directory before it opens the file.
std::string expand_home(const std::string& file) {
    if (file == "~" || file.compare(0, 2, "~/") == 0) {
        if (const char* home = std::getenv("HOME")) {
            return home + file.substr(1);
        }
    }
    return file;
}

// True when the path exists and is something other than a regular file
// (after symbolic links): a pipe or a device whose open() could wait for a
// peer while the interpreter lock is held. Paths that can't be examined are
// left for DuckDB to report.
bool exists_but_not_regular(const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// The path with DuckDB's optional type prefix dropped.
std::string database_file(const std::string& path) {
    // DuckDB 1.4 reads "duckdb:" (in any case) before the path as the name of
    // its own storage type and drops it, once.
    static const std::string type_prefix = "duckdb:";
    return starts_with_ignoring_case(path, type_prefix) ? path.substr(type_prefix.size()) : path;
}

}  // namespace

bool names_in_memory_database(const std::string& path) {
    // DuckDB opens "" and ":memory:" in memory. ":memory:<name>" it stores in
    // a file of that name, but DuckDB's other clients open that name as a
    // named in-memory database and would never see the data, so it counts too.
    const std::string file = database_file(path);
    return file.empty() || file.compare(0, sizeof(kInMemory) - 1, kInMemory) == 0;
}

void refuse_special_files(const std::string& path, const char* op) {
    const std::string file = expand_home(database_file(path));
    if (file.empty() || file == kInMemory) {
        return;  // no file is opened at all
    }
    if (exists_but_not_regular(file)) {
        throw std::runtime_error(std::string(op) + " failed: the database path is not a regular file: " + file);
    }
    // DuckDB replays the write-ahead log beside the file when one is there.
    const std::string wal = file + ".wal";
    if (exists_but_not_regular(wal)) {
        throw std::runtime_error(std::string(op) +
                                 " failed: the database's write-ahead log is not a regular file: " + wal);
    }
}

}  // namespace tarrowby
