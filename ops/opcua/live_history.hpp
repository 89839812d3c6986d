// Raw history of variables (HistoryRead), for the history op and for filling
// a subscription's gaps: continuation points followed, released when the
// read stops early, requests within the server's declared limit.
#pragma once

#include <open62541/types.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "live_readings.hpp"
#include "live_session.hpp"

namespace norvane::live {

struct HistoryResult {
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    std::vector<Reading> readings;  // in time order
};

struct HistoryRange {
    double start_s = 0.0;  // seconds since the Unix epoch
    double end_s = 0.0;
    bool exclude_start = false;  // drop a value stamped exactly at start
    std::size_t max_values = 0;  // per node, the first in time; 0: all
    std::uint32_t per_request = 10000;
};

// One result per id, in the ids' order; a null id gets BadNodeIdInvalid.
// Transport failures throw as Session::check does, with prefix and action.
std::vector<HistoryResult> read_raw_history(Session& session, const std::vector<const UA_NodeId*>& ids,
                                            const HistoryRange& range, const std::string& prefix, const char* action,
                                            Clock::time_point deadline);

}  // namespace norvane::live
