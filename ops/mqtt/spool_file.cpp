/*
 * Keeps a queue of opaque records on disk. append() writes each record at the end of the file with
 * its length and checksum, done() marks records finished and drops the finished run from the front
 * of an in-memory list, and flush() stores in the header where the first unfinished record starts.
 * The constructor reads from that offset on, rebuilds the list, hands the surviving records to
 * take_recovered() and cuts off a torn tail. flush() also shrinks a file with nothing left in it,
 * or copies the live tail into a fresh file that replaces it.
 */
#include "spool_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace norvane::mqtt {

namespace {

// The header: a mark, then the offset of the first unfinished record.
constexpr char kMark[8] = {'N', 'V', 'S', 'P', 'O', 'O', 'L', '1'};
constexpr std::uint64_t kHeader = 16;
// Each record: its length and a checksum (4 bytes each), then its bytes.
constexpr std::uint64_t kRecordHead = 8;
// An empty file past this size starts over; a finished head past this, and
// larger than what is left, is cut off by copying the rest.
constexpr std::uint64_t kShrinkAt = 1ull << 20;
constexpr std::uint64_t kCompactAt = 16ull << 20;

// Covers the payload only; a bad length is caught by the bounds test on reading instead.
std::uint32_t checksum(const char* data, std::size_t size) {
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (std::size_t i = 0; i < size; ++i) {
        h = (h ^ static_cast<unsigned char>(data[i])) * 16777619u;
    }
    return h;
}

// The message carries errno's text, so callers set errno themselves when the cause is not a failed
// system call.
[[noreturn]] void fail(const std::string& path, const char* what) {
    throw std::runtime_error("spool file " + path + ": " + what + " (" + std::strerror(errno) + ")");
}

// The whole of size bytes at offset through pread or pwrite, however many
// turns the system takes.
template <typename Io, typename Bytes>
bool whole(Io io, int fd, Bytes data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t n = io(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A return of zero (end of file on read) counts as failure, so a short file cannot make
        // this loop forever; EINTR is retried.
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool write_all(int fd, const char* data, std::size_t size, std::uint64_t offset) {
    return whole(::pwrite, fd, data, size, offset);
}

bool read_all(int fd, char* data, std::size_t size, std::uint64_t offset) {
    return whole(::pread, fd, data, size, offset);
}

// The head is copied in host byte order, matching the memcpy that reads it back in the
// constructor.
std::string header(std::uint64_t head) {
    std::string h(kMark, sizeof kMark);
    h.append(reinterpret_cast<const char*>(&head), sizeof head);
    return h;
}

int open_locked(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail(path, "cannot open it");
    }
    // Non-blocking, so a second opener fails at once instead of waiting for the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        if (errno == EWOULDBLOCK) {
            errno = EBUSY;
            fail(path, "in use by another connection (another process, or other settings with the same client id)");
        }
        fail(path, "cannot lock it");
    }
    return fd;
}

}  // namespace

// A file shorter than the header, or one whose head lies outside [16, size], is read from offset
// 16; a wrong mark is refused. E.g. a 60-byte file with head 34, one 18-byte record there and 8
// bytes after it that fail the check yields one entry, end_ 52, and the file cut back to 52.
SpoolFile::SpoolFile(std::string path) : path_(std::move(path)) {
    fd_ = open_locked(path_, O_CREAT);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        ::close(fd_);
        fail(path_, "cannot read it");
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t head = kHeader;
    std::string h(kHeader, '\0');
    if (size >= kHeader && read_all(fd_, h.data(), kHeader, 0)) {
        if (std::memcmp(h.data(), kMark, sizeof kMark) != 0) {
            ::close(fd_);
            errno = EINVAL;
            fail(path_, "not a spool file of this module");
        }
        std::memcpy(&head, h.data() + sizeof kMark, sizeof head);
    }
    // A head past the end: the file was emptied after its last record was done.
    std::uint64_t at = size >= kHeader && head >= kHeader && head <= size ? head : kHeader;
    std::string body;
    if (at < size) {
        body.resize(static_cast<std::size_t>(size - at));
        if (!read_all(fd_, body.data(), body.size(), at)) {
            ::close(fd_);
            fail(path_, "cannot read it");
        }
    }
    std::size_t pos = 0;
    // Records are taken until the rest is too short for a record head, a length runs past the end,
    // or a checksum differs.
    while (pos + kRecordHead <= body.size()) {
        std::uint32_t len = 0;
        std::uint32_t sum = 0;
        std::memcpy(&len, body.data() + pos, 4);
        std::memcpy(&sum, body.data() + pos + 4, 4);
        if (len > body.size() - pos - kRecordHead || checksum(body.data() + pos + kRecordHead, len) != sum) {
            break;  // torn by a crash while it was written: the rest never was a record
        }
        // first_id_ is 0 here, so the index is also the id that done() expects.
        entries_.push_back({at + pos, false});
        recovered_.emplace_back(entries_.size() - 1, body.substr(pos + kRecordHead, len));
        pos += kRecordHead + len;
    }
    end_ = at + pos;
    // With nothing unfinished the file goes back to the bare header, and the next append lands at
    // offset 16.
    if (entries_.empty()) {
        end_ = kHeader;
    }
    const std::uint64_t first = entries_.empty() ? end_ : entries_.front().offset;
    // This also extends a new or short file to the header's size before the header is written.
    if (end_ != size || size < kHeader) {
        if (::ftruncate(fd_, static_cast<off_t>(end_)) != 0) {
            ::close(fd_);
            fail(path_, "cannot write it");
        }
    }
    const std::string fresh = header(first);
    if (!write_all(fd_, fresh.data(), fresh.size(), 0)) {
        ::close(fd_);
        fail(path_, "cannot write it");
    }
    head_written_ = first;
}

// The final flush stores the head for whatever was done since the last one; closing releases the
// lock.
SpoolFile::~SpoolFile() {
    if (fd_ >= 0) {
        flush();
        ::close(fd_);
    }
}

// Later calls get an empty vector.
std::vector<std::pair<std::uint64_t, std::string>> SpoolFile::take_recovered() { return std::move(recovered_); }

std::uint64_t SpoolFile::append(const std::string& record) {
    if (record.size() > 0xffffffffu) {
        errno = EFBIG;
        fail(path_, "a record is too large");
    }
    // Head and payload go out in one positioned write at end_, which advances only after it
    // succeeds.
    std::string buf(kRecordHead, '\0');
    const auto len = static_cast<std::uint32_t>(record.size());
    const std::uint32_t sum = checksum(record.data(), record.size());
    std::memcpy(buf.data(), &len, 4);
    std::memcpy(buf.data() + 4, &sum, 4);
    buf += record;
    if (!write_all(fd_, buf.data(), buf.size(), end_)) {
        const int err = errno;
        (void)::ftruncate(fd_, static_cast<off_t>(end_));  // no half record stays behind
        errno = err;
        fail(path_, "cannot write a message to it");
    }
    entries_.push_back({end_, false});
    end_ += buf.size();
    // first_id_ grows as entries_ shrinks from the front, so this is the record's absolute number.
    return first_id_ + entries_.size() - 1;
}

// Unknown or already released ids are ignored. Only the finished prefix is released: with 5, 6 and
// 7 unfinished, done(6) just marks it, and a later done(5) pops both 5 and 6.
void SpoolFile::done(std::uint64_t id) {
    if (id < first_id_ || id - first_id_ >= entries_.size()) {
        return;
    }
    entries_[id - first_id_].done = true;
    while (!entries_.empty() && entries_.front().done) {
        entries_.pop_front();
        ++first_id_;
    }
}

void SpoolFile::flush() {
    const std::uint64_t head = entries_.empty() ? end_ : entries_.front().offset;
    // No I/O happens while the head is unchanged.
    if (head == head_written_) {
        return;
    }
    if (entries_.empty() && end_ > kShrinkAt) {
        // Cut first, then say so: a crash between leaves a head past the end,
        // which reads as an empty file.
        if (::ftruncate(fd_, static_cast<off_t>(kHeader)) == 0) {
            end_ = kHeader;
        }
    } else if (head - kHeader > kCompactAt && head - kHeader > end_ - head) {
        compact();
        return;
    }
    // After a failed shrink the head stored equals end_, which reads back as an empty file.
    write_head();
}

void SpoolFile::write_head() {
    const std::uint64_t head = entries_.empty() ? end_ : entries_.front().offset;
    // Only the offset after the mark is rewritten; head_written_ stays old on failure, so the next
    // flush tries again.
    if (write_all(fd_, reinterpret_cast<const char*>(&head), sizeof head, sizeof kMark)) {
        head_written_ = head;
    }
}

// flush() reaches this only with entries_ non-empty, since an empty list that large takes the
// shrink branch.
void SpoolFile::compact() {
    // The unfinished records move to a new file that replaces this one whole.
    const std::uint64_t head = entries_.front().offset;
    const std::string tmp = path_ + ".tmp";
    const int fd = ::open(tmp.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        write_head();
        return;
    }
    // Byte at moves to at - head + 16, in chunks of at most 1 MiB, so records keep their relative
    // positions.
    bool ok = write_all(fd, header(kHeader).data(), kHeader, 0);
    std::string chunk;
    for (std::uint64_t at = head; ok && at < end_;) {
        chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(end_ - at, 1u << 20)));
        ok = read_all(fd_, chunk.data(), chunk.size(), at) &&
             write_all(fd, chunk.data(), chunk.size(), at - head + kHeader);
        at += chunk.size();
    }
    // The new file is locked before the rename, so the path never names an unlocked file; on any
    // failure the old file stays and only its head is stored.
    if (!ok || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(tmp.c_str(), path_.c_str()) != 0) {
        ::close(fd);
        ::unlink(tmp.c_str());
        write_head();
        return;
    }
    ::close(fd_);
    fd_ = fd;
    // E.g. a head at 20 MiB + 16 becomes 16, and every later entry and end_ move down by 20 MiB.
    const std::uint64_t shift = head - kHeader;
    for (Entry& e : entries_) {
        e.offset -= shift;
    }
    end_ -= shift;
    head_written_ = kHeader;
}

}  // namespace norvane::mqtt
