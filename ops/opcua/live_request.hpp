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
#include "payload_keys.hpp"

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

// The typed keys; an int out of range says "must be from LOW to HIGH".
using payload_keys::bad_input;
using payload_keys::bool_key;
using payload_keys::int_key;
using payload_keys::number_key;
using payload_keys::str_key;

}  // namespace norvane::live
