// What the browse op says of each variable it found: the built-in type of
// its values, whether the server keeps its history, whether this session's
// user may write it.
#pragma once

#include <string>
#include <vector>

#include "live_browse.hpp"
#include "live_node_ids.hpp"

namespace norvane::live {

// Fills data_type, historizing and writable of nodes[slots[k]] for
// variables[k], reading within the server's limits.
void describe_variables(Session& session, const std::vector<OwnedNodeId>& variables,
                        const std::vector<std::size_t>& slots, std::vector<FoundNode>& nodes, const std::string& prefix,
                        Clock::time_point deadline);

}  // namespace norvane::live
