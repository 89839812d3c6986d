/*
 * Reads typed values out of a Python dict payload for the op modules, and reads the small files a
 * payload names, turning every bad input into a ValueError through bad_input. Each key reader
 * first checks whether the key is present and returns the fallback (or nullopt) when it is absent.
 * Only then does it check the value's Python type. number_key with a range builds on the plain
 * number_key, which builds on number_value. read_small_file checks the path, opens it, checks
 * fstat, then reads in chunks, and closes the descriptor before raising any problem it found.
 */
#include "payload_keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "nul_text.hpp"

namespace py = pybind11;

namespace norvane::payload_keys {

// The message is prefix followed directly by what, with no separator added, so the prefix must
// carry its own.
void bad_input(const std::string& prefix, const std::string& what) { throw py::value_error(prefix + what); }

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

std::optional<std::string> str_key(py::dict payload, const char* key, const std::string& prefix) {
    if (!payload.contains(key)) {
        return std::nullopt;
    }
    py::object value = payload[key];
    // isinstance also accepts subclasses of str; cast then yields the UTF-8 text.
    if (!py::isinstance<py::str>(value)) {
        bad_input(prefix, std::string("\"") + key + "\" must be a str, got " + type_name(value));
    }
    return value.cast<std::string>();
}

bool bool_key(py::dict payload, const char* key, bool fallback, const std::string& prefix) {
    if (!payload.contains(key)) {
        return fallback;
    }
    py::object value = payload[key];
    // Only a bool passes, so 0 or 1 given as an int is rejected.
    if (!py::isinstance<py::bool_>(value)) {
        bad_input(prefix, std::string("\"") + key + "\" must be a bool, got " + type_name(value));
    }
    return value.cast<bool>();
}

namespace {

// The key's value when it is a number, or nothing when the key is absent.
std::optional<py::object> number_value(py::dict payload, const char* key, const std::string& prefix) {
    if (!payload.contains(key)) {
        return std::nullopt;
    }
    py::object value = payload[key];
    // bool is tested first because Python's bool is a subclass of int, so True would otherwise
    // pass as the number 1.
    if (py::isinstance<py::bool_>(value) || !(py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value))) {
        bad_input(prefix, std::string("\"") + key + "\" must be a number, got " + type_name(value));
    }
    return value;
}

}  // namespace

double number_key(py::dict payload, const char* key, double fallback, const std::string& prefix) {
    const auto value = number_value(payload, key, prefix);
    if (!value) {
        return fallback;
    }
    // An int past what a double holds is bad input, not a failed conversion.
    const double v = PyFloat_AsDouble(value->ptr());
    // PyFloat_AsDouble raises OverflowError for an int like 10**400; that pending error is cleared
    // so the ValueError is the only exception raised.
    if (PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        bad_input(prefix, std::string("\"") + key + "\" is out of range");
    }
    return v;
}

double number_key(py::dict payload, const char* key, double fallback, double low, double high,
                  const std::string& prefix) {
    if (!payload.contains(key)) {
        return fallback;
    }
    // Presence is checked again here so that an absent key returns the fallback without being
    // range-checked.
    const double v = number_key(payload, key, fallback, prefix);
    // NaN fails isfinite. The bounds are printed as long long, so a bound of 0.5 shows as 0.
    if (!std::isfinite(v) || v < low || v > high) {
        bad_input(prefix, std::string("\"") + key + "\" must be a finite number between " +
                              std::to_string(static_cast<long long>(low)) + " and " +
                              std::to_string(static_cast<long long>(high)));
    }
    return v;
}

long long int_key(py::dict payload, const char* key, long long fallback, long long low, long long high,
                  const std::string& prefix, RangeWords words) {
    if (!payload.contains(key)) {
        return fallback;
    }
    py::object value = payload[key];
    if (py::isinstance<py::bool_>(value) || !py::isinstance<py::int_>(value)) {
        bad_input(prefix, std::string("\"") + key + "\" must be an int, got " + type_name(value));
    }
    int overflow = 0;
    // For an int beyond long long, such as 2**70, overflow is set and n is -1, so overflow must be
    // tested before n is compared.
    const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0 || n < low || n > high) {
        const bool from = words == RangeWords::from_to;
        bad_input(prefix, std::string("\"") + key + (from ? "\" must be from " : "\" must be between ") +
                              std::to_string(low) + (from ? " to " : " and ") + std::to_string(high));
    }
    return n;
}

std::string read_small_file(const std::string& path, const std::string& name, std::size_t limit,
                            const std::string& prefix, FileWords words) {
    const bool with_reason = words == FileWords::with_reason;
    // Takes the errno value as an argument, so later calls that change errno cannot alter the
    // reason shown.
    const auto cannot_read = [&](int error) {
        std::string what = "cannot read " + name + " " + path;
        if (with_reason) {
            what += std::string(": ") + std::strerror(error);
        }
        return what;
    };
    if (has_nul(path)) {
        bad_input(prefix, "cannot read " + name + " " + show_nul(path));
    }
    // O_NOCTTY keeps a terminal named as the path from becoming the controlling terminal, and
    // O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        bad_input(prefix, cannot_read(errno));
    }
    const auto too_large = [&] { return name + " " + path + " is larger than " + std::to_string(limit) + " bytes"; };
    struct stat st {};
    std::string content;
    std::string problem;
    if (::fstat(fd, &st) != 0) {
        problem = with_reason ? name + " " + path + " is not a regular file" : cannot_read(errno);
    } else if (!S_ISREG(st.st_mode)) {
        problem = name + " " + path + " is not a regular file";
    } else if (static_cast<std::size_t>(st.st_size) > limit) {
        problem = too_large();  // known before reading any of it
    } else {
        char buffer[8192];
        // The loop runs until end of file or a problem, and retries on EINTR. With limit 10000 and
        // a file grown to 12000 bytes, the reads return 8192 and then 3808; the total of 12000
        // exceeds the limit, so too_large is reported.
        while (problem.empty()) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n == 0) {
                break;
            }
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                problem = cannot_read(errno);
            } else if (content.size() + static_cast<std::size_t>(n) > limit) {
                problem = too_large();  // a file that grew since fstat, or one that tells no size
            } else {
                content.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    // The descriptor is already closed by now, so raising here leaks nothing.
    if (!problem.empty()) {
        bad_input(prefix, problem);
    }
    return content;
}

}  // namespace norvane::payload_keys
