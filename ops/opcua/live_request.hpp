// What the live ops read from the payload before any connection: the
// connection keys (and the files they name), the nodes, the running list and
// the time-out. Bad input raises ValueError starting with the op's prefix,
// with the payload unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "live_readings.hpp"
#include "live_session.hpp"

namespace norvane::live {

struct CommonRequest {
    ConnectionSettings settings;
    std::vector<NodeSpec> nodes;
    std::size_t value_index = 0;
    bool accept_uncertain = false;
    std::vector<double> starting;  // the running list the usable readings extend
    std::chrono::milliseconds timeout{2000};
};

// The connection keys alone, for an op that reads no node.
struct ConnectionRequest {
    ConnectionSettings settings;
    std::chrono::milliseconds timeout{2000};
};

CommonRequest read_common(pybind11::dict payload, const std::string& prefix, long long default_timeout_ms = 2000);
ConnectionRequest read_connection(pybind11::dict payload, const std::string& prefix,
                                  long long default_timeout_ms = 2000);

[[noreturn]] void bad_input(const std::string& prefix, const std::string& what);
// Each reads key, or gives fallback when it is absent; anything of another
// type is a ValueError. A number is an int or a float, never a bool.
bool bool_key(pybind11::dict payload, const char* key, bool fallback, const std::string& prefix);
double number_key(pybind11::dict payload, const char* key, double fallback, const std::string& prefix);
// An int from low to high.
long long int_key(pybind11::dict payload, const char* key, long long fallback, long long low, long long high,
                  const std::string& prefix);
std::optional<std::string> str_key(pybind11::dict payload, const char* key, const std::string& prefix);

}  // namespace norvane::live
