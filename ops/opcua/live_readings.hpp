// Readings of the live ops: a node's value, quality and timestamps as plain
// values (made without the interpreter lock), and as the payload's dicts.
#pragma once

#include <open62541/types.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "live_node_ids.hpp"

namespace norvane::live {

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
pybind11::list float_list(const std::vector<double>& values);

}  // namespace norvane::live
