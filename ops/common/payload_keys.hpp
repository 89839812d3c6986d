// What the op modules read from a payload: typed keys, and the small files a
// key names (passwords, certificates, keys), read without trusting them. Bad
// input raises ValueError: the op's prefix, then what is wrong, with the
// payload unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>

namespace norvane::payload_keys {

[[noreturn]] void bad_input(const std::string& prefix, const std::string& what);

// The Python type's name, for messages.
std::string type_name(pybind11::handle value);

// Each reads key, or gives fallback when it is absent; anything of another
// type is a ValueError. A number is an int or a float, never a bool.
std::optional<std::string> str_key(pybind11::dict payload, const char* key, const std::string& prefix);
bool bool_key(pybind11::dict payload, const char* key, bool fallback, const std::string& prefix);
// Any number, as a double.
double number_key(pybind11::dict payload, const char* key, double fallback, const std::string& prefix);
// A finite number from low to high.
double number_key(pybind11::dict payload, const char* key, double fallback, double low, double high,
                  const std::string& prefix);

// How the message about an int out of its range words the range.
enum class RangeWords {
    from_to,      // "KEY" must be from LOW to HIGH
    between_and,  // "KEY" must be between LOW and HIGH
};
// An int from low to high; a Python int too large for long long is out of
// range as well.
long long int_key(pybind11::dict payload, const char* key, long long fallback, long long low, long long high,
                  const std::string& prefix, RangeWords words = RangeWords::from_to);

// How the messages about a file the payload names read. Each calls it by
// name and path: "NAME PATH is not a regular file", "NAME PATH is larger
// than LIMIT bytes", "cannot read NAME PATH".
enum class FileWords {
    plain,  // "cannot read NAME PATH", whatever the reason
    // "cannot read NAME PATH: REASON" with the system's reason; a file that
    // fstat fails on counts as not a regular file.
    with_reason,
};
// The file, read whole. Opened without blocking, so that a named pipe nobody
// writes to cannot hold the call (and the interpreter lock); only a regular
// file is read, so that a device such as /dev/zero cannot fill memory; and no
// more than limit bytes. A path holding a NUL byte names no file.
std::string read_small_file(const std::string& path, const std::string& name, std::size_t limit,
                            const std::string& prefix, FileWords words);

}  // namespace norvane::payload_keys
