// What waits for the broker, kept in a file of the spool folder so that a
// process started again with the same folder sends what an earlier one
// accepted and had not handed on.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace norvane::mqtt {

// An append-only file of records, numbered in the order they were appended.
// A record stays until done() says it was handed on (or dropped); the file
// keeps the offset of its first unfinished record in its header, so a
// restart reads from there. Records reach the operating system before
// append() returns: a killed process loses none, a power loss what the
// system had not written yet. A torn last record is left out on reading.
// One process at a time: the file is locked while open.
class SpoolFile {
  public:
    // Opens or makes path; throws std::runtime_error naming it when it cannot,
    // or when another process holds it.
    explicit SpoolFile(std::string path);
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;
    ~SpoolFile();

    // The records an earlier process left unfinished, with their numbers, in
    // order; given once.
    std::vector<std::pair<std::uint64_t, std::string>> take_recovered();
    // Throws std::runtime_error when the record cannot be written whole.
    std::uint64_t append(const std::string& record);
    void done(std::uint64_t id);
    // Writes where the unfinished records start, after a run of done().
    void flush();

    const std::string& path() const { return path_; }

  private:
    struct Entry {
        std::uint64_t offset;
        bool done;
    };
    void write_head();
    void compact();

    std::string path_;
    int fd_ = -1;
    std::uint64_t first_id_ = 0;  // the number of entries_.front()
    std::deque<Entry> entries_;   // from the first unfinished record on
    std::uint64_t end_ = 0;       // where the next record goes
    std::uint64_t head_written_ = 0;
    std::vector<std::pair<std::uint64_t, std::string>> recovered_;
};

}  // namespace norvane::mqtt
