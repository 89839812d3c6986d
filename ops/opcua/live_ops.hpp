// The ops of _gantree_live.
#pragma once

#include "pipeline/data.hpp"

namespace norvane::live {

// Reads the payload's nodes on a pooled session into "opcua_readings" and
// appends the value node's usable reading to "values".
void opcua_read_op(pipeline::Data& data);

}  // namespace norvane::live
