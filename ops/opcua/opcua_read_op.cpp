// The live read op: one Read request for all nodes on a pooled session.
#include <pybind11/pybind11.h>

#include "live_ops.hpp"
#include "live_payload.hpp"
#include "live_session.hpp"

namespace py = pybind11;

namespace norvane::live {

namespace {

const std::string kPrefix = "opcua_read_op: ";

// Reads every parsed node into readings (the unparsed ones are already set),
// in as many requests as the server's per-read limit asks for.
void read_nodes(Session& session, const std::vector<std::optional<UA_NodeId>>& ids, std::vector<Reading>& readings,
                Clock::time_point deadline) {
    std::vector<UA_ReadValueId> wanted;
    std::vector<std::size_t> slot;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!ids[i]) {
            continue;
        }
        UA_ReadValueId id;
        UA_ReadValueId_init(&id);
        id.nodeId = *ids[i];  // borrowed, not cleared here
        id.attributeId = UA_ATTRIBUTEID_VALUE;
        wanted.push_back(id);
        slot.push_back(i);
    }
    const std::size_t limit = session.max_nodes_per_read() == 0 ? wanted.size() : session.max_nodes_per_read();
    const std::string failed = kPrefix + "read failed for endpoint " + session.settings().endpoint + ": ";
    for (std::size_t start = 0; start < wanted.size(); start += limit) {
        const std::size_t count = std::min(limit, wanted.size() - start);
        UA_ReadRequest request;
        UA_ReadRequest_init(&request);
        request.nodesToRead = &wanted[start];
        request.nodesToReadSize = count;
        request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
        UA_ReadResponse response;
        UA_ReadResponse_init(&response);
        const UA_StatusCode sent = call_service(session, &request, &UA_TYPES[UA_TYPES_READREQUEST], &response,
                                                &UA_TYPES[UA_TYPES_READRESPONSE], deadline);
        const UA_StatusCode result = sent != UA_STATUSCODE_GOOD ? sent : response.responseHeader.serviceResult;
        if (result != UA_STATUSCODE_GOOD || response.resultsSize != count) {
            UA_ReadResponse_clear(&response);
            if (result == UA_STATUSCODE_BADTIMEOUT) {
                // A server that stops answering mid-request: the channel is
                // in an unknown state, the next call starts a new one.
                session.drop_connection();
                throw NetworkError(failed + "BadTimeout");
            }
            if (is_connection_loss(result)) {
                throw ConnectionLost{result};
            }
            throw NetworkError(
                failed + UA_StatusCode_name(result != UA_STATUSCODE_GOOD ? result : UA_STATUSCODE_BADUNEXPECTEDERROR));
        }
        for (std::size_t k = 0; k < count; ++k) {
            readings[slot[start + k]] = to_reading(response.results[k]);
        }
        UA_ReadResponse_clear(&response);
    }
}

}  // namespace

void opcua_read_op(pipeline::Data& data) {
    py::dict payload = data.payload;
    CommonRequest request = read_common(payload, kPrefix);
    const Clock::time_point deadline = Clock::now() + request.timeout;

    std::vector<std::optional<UA_NodeId>> ids = parse_node_ids(request.nodes);
    std::vector<Reading> readings(request.nodes.size(), status_reading(UA_STATUSCODE_BADNODEIDINVALID));
    try {
        py::gil_scoped_release release;
        with_session(request.settings, kPrefix, "read", deadline,
                     [&](Session& session) { read_nodes(session, ids, readings, deadline); });
    } catch (...) {
        clear_node_ids(ids);
        throw;
    }
    clear_node_ids(ids);

    py::dict result;
    for (std::size_t i = 0; i < request.nodes.size(); ++i) {
        result[py::str(request.nodes[i].name)] = reading_dict(readings[i]);
    }
    std::vector<double>& values = request.starting;
    if (usable(readings[request.value_index], request.accept_uncertain)) {
        values.push_back(readings[request.value_index].value);
    }
    py::list values_list(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        values_list[i] = py::float_(values[i]);
    }
    payload["opcua_readings"] = result;
    payload["values"] = values_list;
}

}  // namespace norvane::live
