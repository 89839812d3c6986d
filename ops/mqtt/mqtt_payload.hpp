// What both MQTT ops read from the payload: typed keys, the connection
// settings, and files named by the payload, read without trusting them.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <optional>
#include <string>

#include "mqtt_connection.hpp"
#include "payload_keys.hpp"

namespace norvane::mqtt {

// The typed keys, with the MQTT ops' wording of an int out of range.
using payload_keys::bad_input;
using payload_keys::bool_key;
using payload_keys::number_key;
using payload_keys::str_key;
// An int key (not bool) within [low, high], or fallback when absent.
inline long long int_key(pybind11::dict payload, const char* key, long long fallback, long long low, long long high,
                         const std::string& prefix) {
    return payload_keys::int_key(payload, key, fallback, low, high, prefix, payload_keys::RangeWords::between_and);
}

// The connection keys; role_tag makes the default client id of a publisher
// and a subscriber differ. Files are checked readable here.
Settings read_settings(pybind11::dict payload, const std::string& prefix, bool subscriber);

// "timeoutMs" as the call's one deadline.
std::chrono::milliseconds read_timeout(pybind11::dict payload, const std::string& prefix);

// A file named by the payload's key, read whole, none of it trusted; the
// messages name the key and give the system's reason.
inline std::string read_small_file(const std::string& path, const char* key, const std::string& prefix,
                                   std::size_t limit = 1 << 20) {
    return payload_keys::read_small_file(path, std::string("\"") + key + "\"", limit, prefix,
                                         payload_keys::FileWords::with_reason);
}

// The host name, for default client ids.
std::string host_name();
// A short stable hash, for default client ids.
std::string short_hash(const std::string& text);

}  // namespace norvane::mqtt
