/*
 * Turns the client's asynchronous requests into calls that wait with a deadline. call_async resets
 * the caller's PendingRequest and sends through the given sender with answer() as callback. It
 * then pumps the event loop until answer() marks the request done or time runs out. call_service
 * is call_async for a plain service request, and is_connection_loss picks out the statuses that
 * warrant a reconnect.
 */
#include "live_async.hpp"

namespace norvane::live {

namespace {

// The response is copied into the caller's buffer at most once per request; done guards against a
// second delivery.
void answer(UA_Client*, void* userdata, UA_UInt32 request_id, void* response) {
    auto* pending = static_cast<PendingRequest*>(userdata);
    // An answer to a request that an earlier call gave up on.
    if (pending->request_id != request_id || pending->done) {
        return;
    }
    pending->done = true;
    UA_copy(response, pending->response, pending->type);
}

}  // namespace

UA_StatusCode call_async(UA_Client* client, PendingRequest& pending, void* response, const UA_DataType* response_type,
                         Clock::time_point deadline, const AsyncSender& send) {
    if (client == nullptr) {
        return UA_STATUSCODE_BADNOTCONNECTED;
    }
    // The slot is reset first, so one left by a timed-out call holds no old id or target.
    pending = PendingRequest{};
    pending.response = response;
    pending.type = response_type;
    UA_UInt32 request_id = 0;
    // The id is stored before the event loop runs again, so the callback
    // always finds it.
    const UA_StatusCode status = send(answer, &pending, &request_id);
    if (status != UA_STATUSCODE_GOOD) {
        pending = PendingRequest{};
        return status;
    }
    pending.request_id = request_id;
    const bool answered = pump_until(client, deadline, [&pending] { return pending.done; });
    // The slot is cleared again on every way out, so an answer arriving after a timeout finds the
    // id and the buffer gone.
    pending = PendingRequest{};
    return answered ? UA_STATUSCODE_GOOD : UA_STATUSCODE_BADTIMEOUT;
}

UA_StatusCode call_service(UA_Client* client, PendingRequest& pending, const void* request,
                           const UA_DataType* request_type, void* response, const UA_DataType* response_type,
                           Clock::time_point deadline) {
    return call_async(client, pending, response, response_type, deadline,
                      [&](UA_ClientAsyncServiceCallback callback, void* userdata, UA_UInt32* id) {
                          return __UA_Client_AsyncService(client, request, request_type, callback, response_type,
                                                          userdata, id);
                      });
}

// Any status not listed, including a bad service result, is treated as a failure of the request
// alone.
bool is_connection_loss(UA_StatusCode status) {
    switch (status) {
        case UA_STATUSCODE_BADSECURECHANNELCLOSED:
        case UA_STATUSCODE_BADSECURECHANNELIDINVALID:
        case UA_STATUSCODE_BADCONNECTIONCLOSED:
        case UA_STATUSCODE_BADSESSIONIDINVALID:
        case UA_STATUSCODE_BADSESSIONCLOSED:
        case UA_STATUSCODE_BADSESSIONNOTACTIVATED:
        case UA_STATUSCODE_BADSHUTDOWN:
        case UA_STATUSCODE_BADNOTCONNECTED:
        case UA_STATUSCODE_BADSERVERNOTCONNECTED:
        case UA_STATUSCODE_BADCOMMUNICATIONERROR:
        case UA_STATUSCODE_BADDISCONNECT:
        case UA_STATUSCODE_BADCONNECTIONREJECTED:
            return true;
        default:
            return false;
    }
}

}  // namespace norvane::live
