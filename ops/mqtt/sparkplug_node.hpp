// A Sparkplug B edge node on a pooled connection: births, data, sequence
// numbers and the data that waits for a session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mqtt_connection.hpp"

namespace norvane::mqtt {

class Connection;

struct NodeReading {
    std::string name;
    std::optional<double> value;
    std::uint32_t status = 0;
    std::optional<double> source_time;  // seconds since the epoch
};

// spBv1.0/<group>/<type>/<edge node>
std::string node_topic(const Settings& s, const char* type);
// The NDEATH payload for this bdSeq.
std::string death_certificate(std::uint64_t bd_seq);
// A command or a host's STATE for the node; called on the library's thread.
void node_message(Connection& c, const Incoming& in);

// This call's readings of one device as a DDATA, after whatever births the
// session still owes; held while the broker or the primary host is away.
PublishStatus publish_sparkplug(Connection& c, const std::string& device, const std::vector<NodeReading>& readings,
                                int qos, Clock::time_point deadline);

}  // namespace norvane::mqtt
