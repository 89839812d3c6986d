/*
 * Reads raw history for many nodes in rounds. Each round takes the not-yet-done nodes, up to the
 * server's per-request node limit, and sends one HistoryRead carrying each node's continuation
 * point. The values returned within the range are appended to that node's result. A node is done
 * when its status is Bad, when it has no continuation point, or when it has reached max_values; in
 * the last case its point is given back with a release request. Continuation points belong to the
 * NodeRead records and are cleared on every exit, including exceptions.
 */
#include "live_history.hpp"

#include <algorithm>

namespace norvane::live {

namespace {

// Seconds since 1970 to DateTime ticks; 1.5 becomes 15,000,000 ticks past UA_DATETIME_UNIX_EPOCH.
UA_DateTime to_datetime(double seconds) { return static_cast<UA_DateTime>(seconds * 1e7) + UA_DATETIME_UNIX_EPOCH; }

// Null unless the result holds a decoded HistoryData, so any other body adds no readings.
const UA_HistoryData* history_data(const UA_ExtensionObject& e) {
    if ((e.encoding == UA_EXTENSIONOBJECT_DECODED || e.encoding == UA_EXTENSIONOBJECT_DECODED_NODELETE) &&
        e.content.decoded.type == &UA_TYPES[UA_TYPES_HISTORYDATA]) {
        return static_cast<const UA_HistoryData*>(e.content.decoded.data);
    }
    return nullptr;
}

// A node's state across rounds: id is borrowed from the caller, continuation is owned once taken
// from a response, and result accumulates.
struct NodeRead {
    const UA_NodeId* id = nullptr;
    UA_ByteString continuation = UA_BYTESTRING_NULL;
    bool done = false;
    HistoryResult result;
};

}  // namespace

std::vector<HistoryResult> read_raw_history(Session& session, const std::vector<const UA_NodeId*>& ids,
                                            const HistoryRange& range, const std::string& prefix, const char* action,
                                            Clock::time_point deadline) {
    std::vector<NodeRead> reads(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        reads[i].id = ids[i];
        if (ids[i] == nullptr) {
            // Null ids are done from the start, so they are never put into a request.
            reads[i].done = true;
            reads[i].result.status = UA_STATUSCODE_BADNODEIDINVALID;
        }
    }
    // A limit of 0 means the server declared none; the whole pending set then goes in one request.
    const std::uint32_t limit = session.limits(deadline).max_nodes_per_history_read_data;
    // Node ids and points are borrowed, so the reads must keep them alive until the call returns
    // and clear them afterwards. The details stay empty, and the reply's status is ignored because
    // the points are given back either way.
    auto release = [&](std::vector<std::size_t>& which) {
        // Continuation points of a read that stops early are given back.
        UA_HistoryReadRequest request;
        UA_HistoryReadRequest_init(&request);
        UA_ReadRawModifiedDetails details;
        UA_ReadRawModifiedDetails_init(&details);
        UA_ExtensionObject_setValueNoDelete(&request.historyReadDetails, &details,
                                            &UA_TYPES[UA_TYPES_READRAWMODIFIEDDETAILS]);
        request.releaseContinuationPoints = true;
        std::vector<UA_HistoryReadValueId> nodes(which.size());
        for (std::size_t k = 0; k < which.size(); ++k) {
            UA_HistoryReadValueId_init(&nodes[k]);
            nodes[k].nodeId = *reads[which[k]].id;
            nodes[k].continuationPoint = reads[which[k]].continuation;
        }
        request.nodesToRead = nodes.data();
        request.nodesToReadSize = nodes.size();
        UA_HistoryReadResponse response;
        UA_HistoryReadResponse_init(&response);
        session.service(&request, &UA_TYPES[UA_TYPES_HISTORYREADREQUEST], &response,
                        &UA_TYPES[UA_TYPES_HISTORYREADRESPONSE], deadline);
        UA_HistoryReadResponse_clear(&response);
    };
    try {
        for (;;) {
            std::vector<std::size_t> pending;
            for (std::size_t i = 0; i < reads.size(); ++i) {
                if (!reads[i].done) {
                    pending.push_back(i);
                }
            }
            if (pending.empty()) {
                break;
            }
            // pending is in index order, so with limit 2 and five pending nodes, a round sends the
            // two lowest-indexed ones.
            const std::size_t batch = limit == 0 ? pending.size() : std::min<std::size_t>(limit, pending.size());
            pending.resize(batch);
            UA_ReadRawModifiedDetails details;
            UA_ReadRawModifiedDetails_init(&details);
            details.isReadModified = false;
            details.startTime = to_datetime(range.start_s);
            details.endTime = to_datetime(range.end_s);
            // When max_values is set, it caps per_request: max_values 50 with per_request 10000
            // asks for 50; max_values 0 asks for 10000.
            details.numValuesPerNode =
                range.max_values == 0
                    ? range.per_request
                    : static_cast<UA_UInt32>(std::min<std::size_t>(range.per_request, range.max_values));
            details.returnBounds = false;
            UA_HistoryReadRequest request;
            UA_HistoryReadRequest_init(&request);
            // NoDelete because details lives on the stack. The request is never cleared, since all
            // its contents are borrowed.
            UA_ExtensionObject_setValueNoDelete(&request.historyReadDetails, &details,
                                                &UA_TYPES[UA_TYPES_READRAWMODIFIEDDETAILS]);
            request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
            std::vector<UA_HistoryReadValueId> nodes(batch);
            for (std::size_t k = 0; k < batch; ++k) {
                UA_HistoryReadValueId_init(&nodes[k]);
                nodes[k].nodeId = *reads[pending[k]].id;  // borrowed
                nodes[k].continuationPoint = reads[pending[k]].continuation;
            }
            request.nodesToRead = nodes.data();
            request.nodesToReadSize = nodes.size();
            UA_HistoryReadResponse response;
            UA_HistoryReadResponse_init(&response);
            UA_StatusCode result = session.service(&request, &UA_TYPES[UA_TYPES_HISTORYREADREQUEST], &response,
                                                   &UA_TYPES[UA_TYPES_HISTORYREADRESPONSE], deadline);
            if (result == UA_STATUSCODE_GOOD) {
                result = response.responseHeader.serviceResult;
            }
            // A result count that differs from the nodes sent cannot be matched to nodes.
            if (result == UA_STATUSCODE_GOOD && response.resultsSize != batch) {
                result = UA_STATUSCODE_BADUNEXPECTEDERROR;
            }
            if (result != UA_STATUSCODE_GOOD) {
                UA_HistoryReadResponse_clear(&response);
                // Timeouts and lost connections go to session.check with prefix and action first;
                // if it returns, the batch fails like any other.
                if (result == UA_STATUSCODE_BADTIMEOUT || is_connection_loss(result)) {
                    session.check(result, prefix, action);
                }
                // The server cannot read history at all: every node says why.
                for (const std::size_t i : pending) {
                    reads[i].done = true;
                    reads[i].result.status = result;
                }
                // The failed nodes are now done, so the next round moves on to the rest.
                continue;
            }
            std::vector<std::size_t> stopped_early;
            for (std::size_t k = 0; k < batch; ++k) {
                NodeRead& read = reads[pending[k]];
                UA_HistoryReadResult& r = response.results[k];
                // The point sent in this round is consumed, so it is freed before the reply's new
                // one is taken.
                UA_ByteString_clear(&read.continuation);
                read.result.status = r.statusCode;
                if (UA_StatusCode_isBad(r.statusCode)) {
                    read.done = true;
                    continue;
                }
                if (const UA_HistoryData* data = history_data(r.historyData)) {
                    for (std::size_t v = 0; v < data->dataValuesSize; ++v) {
                        Reading reading = to_reading(data->dataValues[v]);
                        // Values stamped at or after end_s are always dropped, and those at
                        // start_s are dropped when exclude_start is set. A value without a source
                        // time is kept.
                        if (range.exclude_start && reading.source_time && *reading.source_time <= range.start_s) {
                            continue;
                        }
                        if (reading.source_time && *reading.source_time >= range.end_s) {
                            continue;
                        }
                        read.result.readings.push_back(std::move(reading));
                    }
                }
                // For example, max_values 50 with 30 readings from earlier rounds and 30 now gives
                // 60, which is cut to the first 50.
                const bool full = range.max_values != 0 && read.result.readings.size() >= range.max_values;
                if (full) {
                    read.result.readings.resize(range.max_values);
                }
                if (r.continuationPoint.length > 0) {
                    read.continuation = r.continuationPoint;  // taken over
                    // Resetting the reply's copy keeps the response clear from freeing the point
                    // the read now owns.
                    UA_ByteString_init(&r.continuationPoint);
                }
                if (read.continuation.length == 0) {
                    read.done = true;
                } else if (full) {
                    read.done = true;
                    stopped_early.push_back(pending[k]);
                }
            }
            UA_HistoryReadResponse_clear(&response);
            if (!stopped_early.empty()) {
                // Runs after the response is cleared; the points are released, then freed locally.
                release(stopped_early);
                for (const std::size_t i : stopped_early) {
                    UA_ByteString_clear(&reads[i].continuation);
                }
            }
        }
    } catch (...) {
        // An exception from session.check or an allocation leaves points held; they are freed here
        // before rethrowing, without a release request.
        for (NodeRead& read : reads) {
            UA_ByteString_clear(&read.continuation);
        }
        throw;
    }
    std::vector<HistoryResult> out;
    out.reserve(reads.size());
    for (NodeRead& read : reads) {
        // A node whose batch failed still holds the point it was sent with; it is freed here.
        UA_ByteString_clear(&read.continuation);
        // A server that has history but none in the range says so with a
        // Good sub-status; the node's status is then Good.
        if (read.result.status == UA_STATUSCODE_GOODNODATA || read.result.status == UA_STATUSCODE_GOODMOREDATA) {
            read.result.status = UA_STATUSCODE_GOOD;
        }
        out.push_back(std::move(read.result));
    }
    return out;
}

}  // namespace norvane::live
