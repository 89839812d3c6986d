/*
 * Owns one OPC UA client for a set of connection settings and drives it through the library's
 * asynchronous calls. It pumps the client's event loop until a wanted state is reached or a
 * deadline passes. ensure_connected is the way in before requests: it reuses a fully connected
 * client or tries to keep a broken session by closing only its channel. Otherwise it rebuilds the
 * client, and reports a resume when the server's session token is unchanged. Failed connects start
 * a doubling, jittered backoff that refuses calls until it ends. Server limits and the namespace
 * array are cached per connection, and counters, state and the subscription pointer are shared
 * with stats readers under stats_mutex_.
 */
#include "live_session.hpp"

#include <cmath>
#include <cstdio>
#include <random>

#include "live_client.hpp"
#include "live_subscription.hpp"
#include "security.hpp"

namespace norvane::live {

namespace {

// Backoff runs 0.5, 1, 2, 4 and 8 s, then stays at 10 s, each step scaled by a random factor
// between 0.8 and 1.2.
constexpr double kFirstBackoffS = 0.5;
constexpr double kLastBackoffS = 10.0;
constexpr double kJitter = 0.2;

// A closing session waits this long at most for the server's goodbye.
constexpr auto kGoodbyeWait = std::chrono::milliseconds(300);
// A dropped connection: the socket is shut in a few ms.
constexpr auto kDropWait = std::chrono::milliseconds(50);

// True only when the connect status is Good, the channel is open and the session is activated; a
// session that is created but not activated does not count.
bool fully_connected(UA_Client* client) {
    UA_SecureChannelState channel;
    UA_SessionState session;
    UA_StatusCode status;
    UA_Client_getState(client, &channel, &session, &status);
    return status == UA_STATUSCODE_GOOD && channel == UA_SECURECHANNELSTATE_OPEN &&
           session == UA_SESSIONSTATE_ACTIVATED;
}

double jittered(double seconds) {
    // One generator per thread, seeded once, so concurrent sessions need no lock for it.
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_real_distribution<double> factor(1.0 - kJitter, 1.0 + kJitter);
    return seconds * factor(rng);
}

}  // namespace

// Each part is written as length, colon, text, so parts cannot run together: "ab" then "c" gives
// "2:ab1:c", unlike "a" then "bc", which gives "1:a2:bc". The password and every trusted path take
// part, so settings that differ in any of them get different keys.
std::string ConnectionSettings::key() const {
    std::string k;
    auto add = [&k](const std::string& part) {
        k += std::to_string(part.size());
        k += ':';
        k += part;
    };
    add(endpoint);
    add(opcua::mode_name(mode));
    add(policy);
    // A present username is prefixed with "u", so a username of "-" becomes "u-" and is never
    // confused with having no username.
    add(username ? "u" + *username : "-");
    add(password);
    add(certificate_path);
    add(private_key_path);
    for (const std::string& p : trusted_paths) {
        add(p);
    }
    add(trust_any ? "any" : "listed");
    add(std::to_string(session_timeout_ms));
    return k;
}

Session::Session(ConnectionSettings settings) : settings_(std::move(settings)) {}

// Destruction says goodbye like close does, waiting at most 300 ms.
Session::~Session() { disconnect(Goodbye::say, kGoodbyeWait); }

void Session::close() {
    // turn_ is held for the whole close, across the brief reconnect and the disconnect.
    std::lock_guard<std::timed_mutex> turn(turn_);
    closed_ = true;
    if (client_ != nullptr && !fully_connected(client_) && session_kept()) {
        // A session whose connection broke still counts against the
        // server's limit until it times out: connect once more, briefly, to
        // close it there.
        connect(Clock::now() + kGoodbyeWait);
    }
    disconnect(Goodbye::say, kGoodbyeWait);
}

void Session::drop_connection() {
    // If the session survives and its channel alone closes in time, the client is kept for a later
    // resume. Otherwise the client is deleted without a goodbye, waiting at most 50 ms.
    if (client_ != nullptr && session_kept() && close_channel()) {
        return;
    }
    disconnect(Goodbye::skip, kDropWait);
}

// Returns the null id when the token can't be read; the caller owns the result and must clear it.
// The nonce is not needed and is always cleared.
UA_NodeId Session::session_token() const {
    UA_NodeId token = UA_NODEID_NULL;
    UA_ByteString nonce = UA_BYTESTRING_NULL;
    if (UA_Client_getSessionAuthenticationToken(client_, &token, &nonce) != UA_STATUSCODE_GOOD) {
        UA_NodeId_clear(&token);
    }
    UA_ByteString_clear(&nonce);
    return token;
}

bool Session::session_kept() const {
    UA_SessionState session;
    UA_Client_getState(client_, nullptr, &session, nullptr);
    // A session that is created or activated can still be resumed on a new channel.
    return session == UA_SESSIONSTATE_CREATED || session == UA_SESSIONSTATE_ACTIVATED;
}

bool Session::close_channel() {
    // A late answer must not land in a call that has moved on.
    pending_ = PendingRequest{};
    const auto closed = [this] {
        UA_SecureChannelState state;
        UA_Client_getState(client_, &state, nullptr, nullptr);
        return state == UA_SECURECHANNELSTATE_CLOSED;
    };
    // Returns whether the channel is closed after at most 50 ms of pumping; connected_ is cleared
    // either way.
    if (!closed()) {
        UA_Client_disconnectSecureChannelAsync(client_);
        pump_until(client_, Clock::now() + kDropWait, closed);
    }
    std::lock_guard<std::mutex> lock(stats_mutex_);
    connected_ = false;
    return closed();
}

// Deletes the client after closing the whole session (say) or only the channel (skip), pumping for
// at most wait.
void Session::disconnect(Goodbye goodbye, Clock::duration wait) {
    if (client_ == nullptr) {
        return;
    }
    // A late answer must not land in a call that has moved on.
    pending_ = PendingRequest{};
    UA_SecureChannelState channel;
    UA_Client_getState(client_, &channel, nullptr, nullptr);
    if (channel != UA_SECURECHANNELSTATE_CLOSED) {
        // The synchronous disconnect inside UA_Client_delete waits in 100 ms
        // turns; closing asynchronously and pumping takes a few ms.
        if (goodbye == Goodbye::say) {
            UA_Client_disconnectAsync(client_);
        } else {
            UA_Client_disconnectSecureChannelAsync(client_);
        }
        pump_until(client_, Clock::now() + wait, [this] {
            UA_SecureChannelState state;
            UA_Client_getState(client_, &state, nullptr, nullptr);
            return state == UA_SECURECHANNELSTATE_CLOSED;
        });
    }
    UA_Client_delete(client_);
    client_ = nullptr;
    // The cached limits and namespaces belong to the connection just deleted.
    limits_.reset();
    namespaces_.reset();
    if (subscriptions_) {
        // Deleted after the client: none of its callbacks can come any more.
        subscriptions_->on_client_gone();
    }
    std::lock_guard<std::mutex> lock(stats_mutex_);
    connected_ = false;
}

// Good returns at once. BADTIMEOUT drops the channel and then throws NetworkError, and a
// connection-loss status throws ConnectionLost carrying that status. Any other status throws
// NetworkError built from the prefix, the action, the endpoint and the status name.
void Session::check(UA_StatusCode status, const std::string& prefix, const char* action) {
    if (status == UA_STATUSCODE_GOOD) {
        return;
    }
    if (status == UA_STATUSCODE_BADTIMEOUT) {
        // A server that stops answering mid-request: the channel is in an
        // unknown state, the next call starts a new one.
        drop_connection();
    } else if (is_connection_loss(status)) {
        throw ConnectionLost{status};
    }
    throw NetworkError(prefix + action + " failed for endpoint " + settings_.endpoint + ": " +
                       UA_StatusCode_name(status));
}

void Session::enter_backoff(const std::string& message, UA_StatusCode status) {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    // The step doubles from 0.5 s up to 10 s with each consecutive failure; on_connected resets it
    // to 0.
    backoff_step_s_ = backoff_step_s_ == 0.0 ? kFirstBackoffS : std::min(backoff_step_s_ * 2.0, kLastBackoffS);
    retry_at_ = Clock::now() +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(jittered(backoff_step_s_)));
    backoff_status_ = status;
    last_error_ = message;
    connected_ = false;
}

void Session::refuse_during_backoff(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    const auto now = Clock::now();
    if (now < retry_at_) {
        char wait[32];
        // The remaining wait is shown to one decimal, so 3.26 s left reads "3.3".
        std::snprintf(wait, sizeof wait, "%.1f", std::chrono::duration<double>(retry_at_ - now).count());
        throw NetworkError(prefix + "endpoint " + settings_.endpoint + " unavailable: " +
                           UA_StatusCode_name(backoff_status_) + " (next attempt in " + wait + " s)");
    }
}

Connected Session::ensure_connected(const std::string& prefix, Clock::time_point deadline) {
    // No idle turn of the event loop first: a peer that went away since the
    // last call shows when the request is sent or answered (a closed
    // channel), and the call then reconnects and retries.
    if (client_ != nullptr && fully_connected(client_)) {
        return Connected::already;
    }
    // A broken client whose session can't be kept, or whose channel won't close, is deleted with a
    // goodbye. A kept session stays in place for resuming.
    if (client_ != nullptr && !(session_kept() && close_channel())) {
        disconnect(Goodbye::say, kGoodbyeWait);  // nothing worth resuming
    }
    // The backoff check comes after this cleanup, so a refused call leaves no half-open channel
    // behind.
    refuse_during_backoff(prefix);
    // Comparing the token before and after the connect tells a resumed session from a new one.
    UA_NodeId kept = client_ != nullptr ? session_token() : UA_NODEID_NULL;
    const UA_StatusCode status = connect(deadline);
    UA_NodeId now = status == UA_STATUSCODE_GOOD ? session_token() : UA_NODEID_NULL;
    const bool resumed = !UA_NodeId_isNull(&kept) && UA_NodeId_equal(&kept, &now);
    UA_NodeId_clear(&kept);
    UA_NodeId_clear(&now);
    if (status != UA_STATUSCODE_GOOD) {
        // The session may still be resumed by a later call.
        drop_connection();
        const std::string message =
            prefix + "connect failed for endpoint " + settings_.endpoint + ": " + UA_StatusCode_name(status);
        // The message is stored as last_error_ and the same text is thrown.
        enter_backoff(message, status);
        throw NetworkError(message);
    }
    on_connected();
    // A success after an earlier one without a matching token counts as new_session; the very
    // first success counts as first.
    const Connected outcome = resumed ? Connected::resumed : was_connected_ ? Connected::new_session : Connected::first;
    was_connected_ = true;
    if (subscriptions_) {
        subscriptions_->on_connected(outcome);
    }
    return outcome;
}

UA_StatusCode Session::connect(Clock::time_point deadline) {
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    if (client_ == nullptr) {
        // make_client gets the address of connect_budget_, which is reset below before every
        // connect.
        client_ = make_client(settings_, &connect_budget_, &status);
        if (client_ == nullptr) {
            return status;
        }
    }
    limits_.reset();
    namespaces_.reset();
    // The library reconnects by itself while it connects (see
    // connections_per_connect); the budget ends that.
    connect_budget_ = connections_per_connect(settings_);
    // Library reconnects are allowed only while connecting; on_connected turns them off again.
    UA_Client_getConfig(client_)->noReconnect = false;
    status = UA_Client_connectAsync(client_, settings_.endpoint.c_str());
    if (status != UA_STATUSCODE_GOOD) {
        return status;
    }
    // Stops early when the connect status turns bad, keeping that status, or when the session is
    // activated. If the pump ends without either, the result is BADTIMEOUT.
    const bool settled = pump_until(client_, deadline, [this, &status] {
        UA_SessionState session;
        UA_StatusCode connect_status;
        UA_Client_getState(client_, nullptr, &session, &connect_status);
        if (connect_status != UA_STATUSCODE_GOOD) {
            status = connect_status;
            return true;
        }
        return session == UA_SESSIONSTATE_ACTIVATED;
    });
    return settled ? status : UA_STATUSCODE_BADTIMEOUT;
}

void Session::on_connected() {
    // From now on reconnects are ours, with backoff: the library would
    // retry at once and forever.
    UA_Client_getConfig(client_)->noReconnect = true;
    std::lock_guard<std::mutex> lock(stats_mutex_);
    connected_ = true;
    backoff_step_s_ = 0.0;
    retry_at_ = Clock::time_point{};
}

const ServerLimits& Session::limits(Clock::time_point deadline) {
    if (limits_) {
        return *limits_;
    }
    // Unknown or unlimited reads as 0. Asked once per connection, by the
    // first op that needs to know, all in one request.
    ServerLimits limits;
    // fields[i] receives the answer for nodes[i]. A result that is not a scalar UInt32 leaves its
    // field at 0. A failed request, or one that answers with a different count, leaves every field
    // at 0, and those zeros are cached as well.
    std::uint32_t* const fields[] = {&limits.max_nodes_per_read, &limits.max_nodes_per_browse,
                                     &limits.max_monitored_items_per_call, &limits.max_nodes_per_history_read_data};
    const UA_UInt32 nodes[] = {UA_NS0ID_SERVER_SERVERCAPABILITIES_OPERATIONLIMITS_MAXNODESPERREAD,
                               UA_NS0ID_SERVER_SERVERCAPABILITIES_OPERATIONLIMITS_MAXNODESPERBROWSE,
                               UA_NS0ID_SERVER_SERVERCAPABILITIES_OPERATIONLIMITS_MAXMONITOREDITEMSPERCALL,
                               UA_NS0ID_SERVER_SERVERCAPABILITIES_OPERATIONLIMITS_MAXNODESPERHISTORYREADDATA};
    constexpr std::size_t kCount = sizeof nodes / sizeof nodes[0];
    UA_ReadValueId ids[kCount];
    for (std::size_t i = 0; i < kCount; ++i) {
        UA_ReadValueId_init(&ids[i]);
        ids[i].nodeId = UA_NODEID_NUMERIC(0, nodes[i]);
        ids[i].attributeId = UA_ATTRIBUTEID_VALUE;
    }
    UA_ReadRequest request;
    UA_ReadRequest_init(&request);
    request.nodesToRead = ids;
    request.nodesToReadSize = kCount;
    UA_ReadResponse response;
    UA_ReadResponse_init(&response);
    if (service(&request, &UA_TYPES[UA_TYPES_READREQUEST], &response, &UA_TYPES[UA_TYPES_READRESPONSE], deadline) ==
            UA_STATUSCODE_GOOD &&
        response.resultsSize == kCount) {
        for (std::size_t i = 0; i < kCount; ++i) {
            const UA_DataValue& value = response.results[i];
            if (value.hasValue && UA_Variant_hasScalarType(&value.value, &UA_TYPES[UA_TYPES_UINT32])) {
                *fields[i] = *static_cast<const UA_UInt32*>(value.value.data);
            }
        }
    }
    UA_ReadResponse_clear(&response);
    limits_ = limits;
    return *limits_;
}

const std::vector<std::string>& Session::namespaces(Clock::time_point deadline, const std::string& prefix,
                                                    const char* action) {
    if (namespaces_) {
        return *namespaces_;
    }
    UA_DataValue value;
    UA_DataValue_init(&value);
    const UA_StatusCode result =
        read_one(UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_NAMESPACEARRAY), UA_ATTRIBUTEID_VALUE, &value, deadline);
    std::vector<std::string> uris;
    // A server without the array knows no URI: every id by URI is unknown.
    if (result == UA_STATUSCODE_GOOD && value.hasValue && value.value.type == &UA_TYPES[UA_TYPES_STRING] &&
        !UA_Variant_isScalar(&value.value)) {
        const auto* strings = static_cast<const UA_String*>(value.value.data);
        for (std::size_t i = 0; i < value.value.arrayLength; ++i) {
            // An empty string stays as an empty entry, so each URI keeps its namespace index.
            uris.emplace_back(strings[i].length == 0
                                  ? std::string()
                                  : std::string(reinterpret_cast<const char*>(strings[i].data), strings[i].length));
        }
    }
    // The value is freed before check, so nothing leaks when check throws.
    UA_DataValue_clear(&value);
    // check throws on every status other than Good, so a failed read is never cached.
    check(result, prefix, action);
    namespaces_ = std::move(uris);
    return *namespaces_;
}

UA_StatusCode Session::read_one(const UA_NodeId& node, UA_UInt32 attribute, UA_DataValue* value,
                                Clock::time_point deadline) {
    UA_ReadValueId id;
    UA_ReadValueId_init(&id);
    id.nodeId = node;  // borrowed
    id.attributeId = attribute;
    UA_ReadRequest request;
    UA_ReadRequest_init(&request);
    request.nodesToRead = &id;
    request.nodesToReadSize = 1;
    UA_ReadResponse response;
    UA_ReadResponse_init(&response);
    const UA_StatusCode sent =
        service(&request, &UA_TYPES[UA_TYPES_READREQUEST], &response, &UA_TYPES[UA_TYPES_READRESPONSE], deadline);
    // A transport failure takes precedence, then the service result; a Good answer without exactly
    // one result becomes BADUNEXPECTEDERROR.
    UA_StatusCode result = sent != UA_STATUSCODE_GOOD ? sent : response.responseHeader.serviceResult;
    if (result == UA_STATUSCODE_GOOD && response.resultsSize != 1) {
        result = UA_STATUSCODE_BADUNEXPECTEDERROR;
    }
    if (result == UA_STATUSCODE_GOOD) {
        // The swap hands the result to the caller and moves the caller's old value into the
        // response, where it is cleared.
        std::swap(*value, response.results[0]);
    }
    // Only the response is cleared; the request holds a borrowed node id and stack storage.
    UA_ReadResponse_clear(&response);
    return result;
}

SubscriptionSet& Session::subscriptions() {
    // The set is built outside the lock and then published under stats_mutex_, which
    // subscriptions_for_listing also takes.
    if (!subscriptions_) {
        auto made = std::make_shared<SubscriptionSet>();
        std::lock_guard<std::mutex> lock(stats_mutex_);
        subscriptions_ = std::move(made);
    }
    return *subscriptions_;
}

std::shared_ptr<const SubscriptionSet> Session::subscriptions_for_listing() const {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    // The returned shared pointer keeps the set alive for as long as the lister holds it.
    return subscriptions_;
}

bool Session::connected_now() const { return client_ != nullptr && fully_connected(client_); }

void Session::finish_call() {
    if (subscriptions_) {
        // The session time-out is passed in seconds, so 60000 ms gives 60.0.
        subscriptions_->after_call(client_, settings_.session_timeout_ms / 1000.0);
    }
}

void Session::count_success(Connected outcome) {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    ++reads_;
    // Every success counts as a read; only the new_session and resumed outcomes add to their own
    // counters.
    if (outcome == Connected::new_session) {
        ++reconnects_;
    } else if (outcome == Connected::resumed) {
        ++resumes_;
    }
}

void Session::count_failure(const std::string& message) {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    ++failures_;
    last_error_ = message;
}

SessionStats Session::stats() const {
    SessionStats s;
    s.endpoint = settings_.endpoint;
    s.mode = opcua::mode_name(settings_.mode);
    // Settings are read without the lock; the counters and state are read under it.
    s.policy = settings_.mode == UA_MESSAGESECURITYMODE_NONE ? "None" : settings_.policy;
    s.username = settings_.username;
    std::lock_guard<std::mutex> lock(stats_mutex_);
    s.reads = reads_;
    s.reconnects = reconnects_;
    s.resumes = resumes_;
    s.failures = failures_;
    s.last_error = last_error_;
    const auto now = Clock::now();
    // Backoff is reported ahead of the connected flag, and retry_in_seconds is set only while in
    // backoff.
    if (now < retry_at_) {
        s.state = "backoff";
        s.retry_in_seconds = std::chrono::duration<double>(retry_at_ - now).count();
    } else {
        s.state = connected_ ? "connected" : "disconnected";
    }
    return s;
}

}  // namespace norvane::live
