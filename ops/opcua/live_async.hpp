// The live ops' way of waiting for the network: the client's event loop
// pumped in short turns until a request is answered or the call's deadline
// passes. Nothing here touches a Python object.
#pragma once

#include <open62541/client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>

namespace norvane::live {

using Clock = std::chrono::steady_clock;

// The longest wait of one event-loop turn while a call waits for the network.
constexpr long long kPumpTurnMs = 5;

// One turn of the client's event loop, waiting at most timeout_ms.
//
// errno is cleared first: open62541 1.4's TCP layer reads a stale errno when
// recv() reports the peer's orderly shutdown (it returns 0 and sets no
// errno). A leftover EAGAIN or EINTR from earlier work on this thread makes
// it take the closed socket for a busy one, forever: a server that restarted
// between two calls would never be seen to have gone.
inline void iterate(UA_Client* client, UA_UInt32 timeout_ms) {
    errno = 0;
    UA_Client_run_iterate(client, timeout_ms);
}

// Pumps the client's event loop until done() or the deadline. Returns false
// at the deadline.
template <typename Done>
bool pump_until(UA_Client* client, Clock::time_point deadline, Done&& done) {
    while (!done()) {
        const auto now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // The event loop returns at once for network events, but some state
        // changes (a refused or closed connection) only complete on its next
        // turn, which a long wait would put off until the library's next timer
        // (up to a second). Short turns keep that off the op's latency.
        iterate(client, static_cast<UA_UInt32>(std::clamp<long long>(left, 0, kPumpTurnMs)));
    }
    return true;
}

// The request a call waits for. Lives as long as its client: the library's
// callback may answer a request that an earlier call gave up on, and must
// find it gone (a new request id, or none) rather than a freed slot.
struct PendingRequest {
    std::uint32_t request_id = 0;
    bool done = false;
    void* response = nullptr;
    const UA_DataType* type = nullptr;
};

// An asynchronous service call answered within the deadline: send() hands
// the library's request to the client with the given callback, userdata and
// request id (UA_Client_Subscriptions_create_async and the like); the
// response (of type response_type) is copied into *response. Returns the
// transport status: Good when a response arrived (check its serviceResult),
// BadTimeout at the deadline, or why the request could not be sent or was
// dropped (a closed channel).
using AsyncSender = std::function<UA_StatusCode(UA_ClientAsyncServiceCallback, void*, UA_UInt32*)>;
UA_StatusCode call_async(UA_Client* client, PendingRequest& pending, void* response, const UA_DataType* response_type,
                         Clock::time_point deadline, const AsyncSender& send);
// The same for a plain service request.
UA_StatusCode call_service(UA_Client* client, PendingRequest& pending, const void* request,
                           const UA_DataType* request_type, void* response, const UA_DataType* response_type,
                           Clock::time_point deadline);

// True for the statuses that mean the session or its channel is gone, so a
// reconnect may help.
bool is_connection_loss(UA_StatusCode status);

}  // namespace norvane::live
