// The history op: the raw history of the payload's nodes over an interval,
// read on a pooled session.
#include <pybind11/pybind11.h>

#include <cmath>

#include "live_history.hpp"
#include "live_ops.hpp"
#include "live_pool.hpp"
#include "live_request.hpp"

namespace py = pybind11;

namespace norvane::live {

namespace {

const std::string kPrefix = "opcua_history_read_op: ";

// Reads a required timestamp in seconds since the Unix epoch; a missing, negative or non-finite
// value is rejected.
double time_key(py::dict payload, const char* key) {
    if (!payload.contains(key)) {
        bad_input(kPrefix, std::string("\"") + key + "\" is required (seconds since the Unix epoch)");
    }
    const double t = number_key(payload, key, 0.0, kPrefix);
    if (!std::isfinite(t) || t < 0.0) {
        bad_input(kPrefix, std::string("\"") + key + "\" must be a finite number of seconds since the Unix epoch");
    }
    return t;
}

}  // namespace

void opcua_history_read_op(pipeline::Data& data) {
    py::dict payload = data.payload;
    CommonRequest request = read_common(payload, kPrefix, 10000);
    HistoryRange range;
    range.start_s = time_key(payload, "start");
    range.end_s = time_key(payload, "end");
    // Written as a negated comparison, so equal times and NaN are both rejected.
    if (!(range.start_s < range.end_s)) {
        bad_input(kPrefix, "\"start\" must be before \"end\"");
    }
    range.max_values = static_cast<std::size_t>(int_key(payload, "maxValues", 0, 0, 1LL << 40, kPrefix));
    range.per_request = static_cast<std::uint32_t>(int_key(payload, "valuesPerRequest", 10000, 1, 1000000, kPrefix));
    const Clock::time_point deadline = Clock::now() + request.timeout;

    NodeIds ids(request.nodes);
    std::vector<HistoryResult> results;
    {
        py::gil_scoped_release release;
        with_session(request.settings, kPrefix, "history read", deadline, [&](Session& session) {
            ids.resolve(session, deadline, kPrefix, "history read");
            // Positions stay aligned with the payload's nodes; an unresolved node is passed as
            // nullptr.
            std::vector<const UA_NodeId*> nodes;
            for (std::size_t i = 0; i < ids.size(); ++i) {
                nodes.push_back(ids[i] ? &*ids[i] : nullptr);
            }
            results = read_raw_history(session, nodes, range, kPrefix, "history read", deadline);
            // A node without an id says why: it does not parse, or its URI is unknown.
            for (std::size_t i = 0; i < ids.size(); ++i) {
                if (!ids[i]) {
                    // An unresolved node's result carries the resolution status in place of
                    // whatever the read reported.
                    results[i].status = ids.status(i);
                }
            }
        });
    }

    py::dict history;
    // The output series starts from the payload's running values. Only the usable readings of the
    // node at value_index are appended, in reading order.
    std::vector<double>& values = request.starting;
    for (std::size_t i = 0; i < request.nodes.size(); ++i) {
        const HistoryResult& result = results[i];
        py::list readings(result.readings.size());
        for (std::size_t k = 0; k < result.readings.size(); ++k) {
            readings[k] = reading_dict(result.readings[k]);
            if (i == request.value_index && usable(result.readings[k], request.accept_uncertain)) {
                values.push_back(result.readings[k].value);
            }
        }
        py::dict node;
        node["status"] = result.status;
        node["statusName"] = UA_StatusCode_name(result.status);
        node["readings"] = readings;
        // Each node's entry is keyed by its payload name.
        history[py::str(request.nodes[i].name)] = node;
    }
    payload["opcua_history"] = history;
    payload["values"] = float_list(values);
}

}  // namespace norvane::live
