// The live read op: one Read request for all nodes on a pooled session (as
// many as the server's per-read limit asks for).
#include <pybind11/pybind11.h>

#include "live_ops.hpp"
#include "live_pool.hpp"
#include "live_request.hpp"

namespace py = pybind11;

namespace norvane::live {

namespace {

// Every message this op raises starts with this prefix.
const std::string kPrefix = "opcua_read_op: ";

// Reads every node into readings; one without an id reads as the reason.
void read_values(Session& session, NodeIds& ids, std::vector<Reading>& readings, Clock::time_point deadline) {
    // Ids are resolved on each session the callback runs on, so URI-based ids follow that server's
    // indexes.
    ids.resolve(session, deadline, kPrefix, "read");
    std::vector<UA_ReadValueId> wanted;
    // slot[k] is the readings index of wanted[k]. For example, if nodes 0 and 2 resolve and node 1
    // does not, wanted holds two ids and slot is [0, 2].
    std::vector<std::size_t> slot;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!ids[i]) {
            readings[i] = status_reading(ids.status(i));
            continue;
        }
        UA_ReadValueId id;
        UA_ReadValueId_init(&id);
        id.nodeId = *ids[i];  // borrowed, not cleared here
        id.attributeId = UA_ATTRIBUTEID_VALUE;
        wanted.push_back(id);
        slot.push_back(i);
    }
    if (wanted.empty()) {
        return;
    }
    const std::uint32_t server_limit = session.limits(deadline).max_nodes_per_read;
    // A limit of 0 means the server sets none, so all nodes go in one request. With 5 nodes and a
    // limit of 2, the batches hold 2, 2 and 1.
    const std::size_t limit = server_limit == 0 ? wanted.size() : server_limit;
    for (std::size_t start = 0; start < wanted.size(); start += limit) {
        const std::size_t count = std::min(limit, wanted.size() - start);
        UA_ReadRequest request;
        UA_ReadRequest_init(&request);
        request.nodesToRead = &wanted[start];
        request.nodesToReadSize = count;
        request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
        UA_ReadResponse response;
        UA_ReadResponse_init(&response);
        const UA_StatusCode sent = session.service(&request, &UA_TYPES[UA_TYPES_READREQUEST], &response,
                                                   &UA_TYPES[UA_TYPES_READRESPONSE], deadline);
        // A failure to send takes precedence over the service result in the response.
        UA_StatusCode result = sent != UA_STATUSCODE_GOOD ? sent : response.responseHeader.serviceResult;
        // A response with the wrong number of results is treated as an error, so no reading lands
        // in the wrong slot.
        if (result == UA_STATUSCODE_GOOD && response.resultsSize != count) {
            result = UA_STATUSCODE_BADUNEXPECTEDERROR;
        }
        if (result == UA_STATUSCODE_GOOD) {
            for (std::size_t k = 0; k < count; ++k) {
                readings[slot[start + k]] = to_reading(response.results[k]);
            }
        }
        // The response is freed before check, so it is released whatever check does.
        UA_ReadResponse_clear(&response);
        // Each batch is checked on its own; readings from earlier batches are already stored.
        session.check(result, kPrefix, "read");
    }
}

}  // namespace

void opcua_read_op(pipeline::Data& data) {
    py::dict payload = data.payload;
    CommonRequest request = read_common(payload, kPrefix);
    const Clock::time_point deadline = Clock::now() + request.timeout;

    NodeIds ids(request.nodes);
    // There is one reading per payload node, and resolution failures fill their slots with a
    // status.
    std::vector<Reading> readings(request.nodes.size());
    {
        py::gil_scoped_release release;
        with_session(request.settings, kPrefix, "read", deadline,
                     [&](Session& session) { read_values(session, ids, readings, deadline); });
    }

    py::dict result;
    for (std::size_t i = 0; i < request.nodes.size(); ++i) {
        result[py::str(request.nodes[i].name)] = reading_dict(readings[i]);
    }
    std::vector<double>& values = request.starting;
    // Only the node at value_index feeds "values", and only if its reading is usable.
    if (usable(readings[request.value_index], request.accept_uncertain)) {
        values.push_back(readings[request.value_index].value);
    }
    payload["opcua_readings"] = result;
    payload["values"] = float_list(values);
}

}  // namespace norvane::live
