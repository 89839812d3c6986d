// What both MQTT ops read from the payload: typed keys, the connection
// settings, and files named by the payload, read without trusting them.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <optional>
#include <string>

#include "mqtt_connection.hpp"

namespace norvane::mqtt {

[[noreturn]] void bad_input(const std::string& prefix, const std::string& what);
std::optional<std::string> str_key(pybind11::dict payload, const char* key, const std::string& prefix);
bool bool_key(pybind11::dict payload, const char* key, bool fallback, const std::string& prefix);
// An int key (not bool) within [low, high], or fallback when absent.
long long int_key(pybind11::dict payload, const char* key, long long fallback, long long low, long long high,
                  const std::string& prefix);
// A finite number key (int or float, not bool) within [low, high].
double number_key(pybind11::dict payload, const char* key, double fallback, double low, double high,
                  const std::string& prefix);

// The connection keys; role_tag makes the default client id of a publisher
// and a subscriber differ. Files are checked readable here.
Settings read_settings(pybind11::dict payload, const std::string& prefix, bool subscriber);

// "timeoutMs" as the call's one deadline.
std::chrono::milliseconds read_timeout(pybind11::dict payload, const std::string& prefix);

// A file named by the payload: opened without blocking (a FIFO must not
// hang the call), a regular file only, at most limit bytes.
std::string read_small_file(const std::string& path, const char* key, const std::string& prefix,
                            std::size_t limit = 1 << 20);

// The host name, for default client ids.
std::string host_name();
// A short stable hash, for default client ids.
std::string short_hash(const std::string& text);

}  // namespace norvane::mqtt
