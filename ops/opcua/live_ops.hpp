// The ops of _gantree_live.
#pragma once

#include <vector>

#include "pipeline/data.hpp"

namespace norvane::live {

// Reads the payload's nodes on a pooled session into "opcua_readings" and
// appends the value node's usable reading to "values".
void opcua_read_op(pipeline::Data& data);

// Takes the samples a subscription on the payload's nodes delivered since
// the previous call into "opcua_samples", "values" and "opcua_subscription".
void opcua_subscribe_op(pipeline::Data& data);

// Reads the raw history of the payload's nodes between "start" and "end"
// into "opcua_history" and appends the value node's usable values to "values".
void opcua_history_read_op(pipeline::Data& data);

// Takes the events an event monitored item received since the previous call
// into "opcua_events" and "opcua_event_subscription".
void opcua_events_op(pipeline::Data& data);

// Writes the nodes below the payload's root whose browse path matches its
// pattern into "opcua_nodes", and what the walk did into "opcua_browse".
void opcua_browse_op(pipeline::Data& data);

// The live subscriptions of the process, one dict each.
std::vector<pybind11::dict> subscription_list();

}  // namespace norvane::live
