// What both OPC UA modules read alike from a payload: the simulated meter's
// endpoint and nodes as defaults, and the running list a reading extends.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "number_list_caster.hpp"  // the modules' one caster for std::vector<double>

namespace norvane::opcua {

inline constexpr const char* kDefaultEndpoint = "opc.tcp://127.0.0.1:4840/VirtualPhServer";
inline constexpr const char* kDefaultPhNode = "ns=2;s=VirtualPhMeter01.pH";
inline constexpr const char* kDefaultTemperatureNode = "ns=2;s=VirtualPhMeter01.temperature";

// The running list: "values" if it converts as a whole, else "sampleChunk"
// if that does, else empty. A bare number is not a list here. Only
// conversion failures are passed over; a Python error raised by a value
// leaves the op.
inline std::vector<double> running_list(pybind11::dict payload) {
    for (const char* key : {"values", "sampleChunk"}) {
        if (!payload.contains(key)) {
            continue;
        }
        try {
            return payload[key].cast<std::vector<double>>();
        } catch (const pybind11::cast_error&) {
        }
    }
    return {};
}

}  // namespace norvane::opcua
