// What the live ops read from and write to the payload: the connection keys,
// the nodes, the running list, and readings as Python dicts.
#pragma once

#include <open62541/types.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "live_session.hpp"

namespace norvane::live {

struct NodeSpec {
    std::string name;     // the key of its reading
    std::string id_text;  // as the caller wrote it
};

// Everything both live ops read, checked before any connection. Bad input
// raises ValueError starting with prefix; the payload is not changed.
struct CommonRequest {
    ConnectionSettings settings;
    std::vector<NodeSpec> nodes;
    std::size_t value_index = 0;
    bool accept_uncertain = false;
    std::vector<double> starting;  // the running list the usable readings extend
    std::chrono::milliseconds timeout{2000};
};

CommonRequest read_common(pybind11::dict payload, const std::string& prefix);

// A bool key, or fallback when absent; ValueError for anything but a bool.
bool bool_key(pybind11::dict payload, const char* key, bool fallback, const std::string& prefix);
// A number key (int or float, not bool), or fallback; ValueError otherwise.
double number_key(pybind11::dict payload, const char* key, double fallback, const std::string& prefix);
[[noreturn]] void bad_input(const std::string& prefix, const std::string& what);

// One node's value and quality, as plain values (made without the
// interpreter lock).
struct Reading {
    bool has_number = false;
    double value = 0.0;
    std::uint32_t status = 0;
    std::optional<double> source_time;
    std::optional<double> server_time;
};

Reading to_reading(const UA_DataValue& value);
Reading status_reading(UA_StatusCode status);
// Good, or Uncertain when accepted, and a number.
bool usable(const Reading& reading, bool accept_uncertain);
// {"value", "status", "statusName", "sourceTimestamp", "serverTimestamp"},
// after node when given (the subscription's samples name their node first).
pybind11::dict reading_dict(const Reading& reading, const std::string* node = nullptr);

// The node ids parsed, in order; a text that does not parse has no id and
// reads as BadNodeIdInvalid.
std::vector<std::optional<UA_NodeId>> parse_node_ids(const std::vector<NodeSpec>& nodes);
void clear_node_ids(std::vector<std::optional<UA_NodeId>>& ids);

}  // namespace norvane::live
