// Pooled OPC UA sessions of the live ops: one client per connection key,
// kept open between calls, reconnected on loss, with backoff after failures.
//
// Everything here runs without the interpreter lock and touches no Python
// object: the ops read the payload into plain values first, release the lock
// around the network work and build their results after taking it back.
#pragma once

#include <open62541/client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quiet_logger.hpp"

namespace norvane::live {

using Clock = std::chrono::steady_clock;

// The longest wait of one event-loop turn while a call waits for the network.
constexpr long long kPumpTurnMs = 5;

// Everything that defines a connection. Two calls with equal settings share
// one session.
struct ConnectionSettings {
    std::string endpoint;
    UA_MessageSecurityMode mode = UA_MESSAGESECURITYMODE_NONE;
    std::string policy = "None";  // "None" in mode None
    std::optional<std::string> username;
    std::string password;  // from the password file; never shown
    std::string certificate_path;
    std::string private_key_path;
    std::vector<std::string> trusted_paths;
    bool trust_any = false;
    // The files' contents as DER, read when the payload is read (not part of the key).
    std::string certificate_der;
    std::string private_key_der;
    std::vector<std::string> trusted_der;

    // The pool's key: every field, the password included (a corrected
    // password file must not inherit the backoff of the wrong one).
    std::string key() const;
};

// A failure of the server or the network: becomes the op's RuntimeError.
struct NetworkError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Bad input found only once files are read: becomes the op's ValueError.
struct SettingsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct SessionStats {
    std::string endpoint;
    std::string mode;
    std::string policy;
    std::optional<std::string> username;
    std::string state;  // "connected", "backoff", "disconnected"
    std::uint64_t reads = 0;
    std::uint64_t reconnects = 0;
    std::uint64_t failures = 0;
    std::optional<std::string> last_error;
    double retry_in_seconds = 0.0;
};

class Session;

// What an op does inside one call on a locked session. The session is
// connected when the op's body runs; a body that finds the connection lost
// throws ConnectionLost and runs once more on a fresh connection.
struct ConnectionLost {
    UA_StatusCode status;
};

// The one entry point of the ops: finds or makes the session of the
// settings, waits its turn (until the deadline), connects when needed
// (honouring the backoff), runs body(client, generation) and retries it once
// after a reconnect when it throws ConnectionLost. prefix starts every error
// message ("opcua_read_op: "), action names what failed ("read"). Throws
// NetworkError.
template <typename Body>
void with_session(const ConnectionSettings& settings, const std::string& prefix, const char* action,
                  Clock::time_point deadline, Body&& body);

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
bool pump_until(UA_Client* client, Clock::time_point deadline, Done&& done);

// An asynchronous service call answered within the deadline: send() hands
// the library's request to the client with the given callback, userdata and
// request id (UA_Client_Subscriptions_create_async and the like); the
// response (of type response_type) is copied into *response. Returns the
// transport status: Good when a response arrived (check its serviceResult),
// BadTimeout at the deadline, or why the request could not be sent or was
// dropped (a closed channel).
using AsyncSender = std::function<UA_StatusCode(UA_ClientAsyncServiceCallback, void*, UA_UInt32*)>;
UA_StatusCode call_async(Session& session, void* response, const UA_DataType* response_type, Clock::time_point deadline,
                         const AsyncSender& send);
// The same for a plain service request.
UA_StatusCode call_service(Session& session, const void* request, const UA_DataType* request_type, void* response,
                           const UA_DataType* response_type, Clock::time_point deadline);

// True for the statuses that mean the session or its channel is gone, so a
// reconnect may help.
bool is_connection_loss(UA_StatusCode status);

// Per session hooks for the subscription op: state kept beside the client
// and dropped with the session.
struct SessionExtension {
    virtual ~SessionExtension() = default;
    // Called with the session locked, after the client was deleted: nothing
    // made on it exists any more, and no callback of it can come.
    virtual void on_client_gone() {}
    // Called with the session locked at the end of every call on it.
    virtual void after_call(UA_Client* client) { (void)client; }
};

class Session {
  public:
    explicit Session(ConnectionSettings settings);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const ConnectionSettings& settings() const { return settings_; }
    // The current client; null while disconnected. Only with the lock held.
    UA_Client* client() const { return client_; }
    // Counts successful connects: what was made on an older connection
    // (subscriptions) is gone.
    std::uint64_t generation() const { return generation_; }
    // Largest number of nodes per Read request the server accepts (0: no limit).
    std::uint32_t max_nodes_per_read() const { return max_nodes_per_read_; }
    // Set and used with the session locked; shared_extension() serves
    // readers that do not hold the lock (the subscription list).
    SessionExtension* extension() const { return extension_.get(); }
    void set_extension(std::shared_ptr<SessionExtension> extension) {
        std::lock_guard<std::mutex> lock(stats_mutex_);
        extension_ = std::move(extension);
    }
    std::shared_ptr<SessionExtension> shared_extension() const {
        std::lock_guard<std::mutex> lock(stats_mutex_);
        return extension_;
    }

    SessionStats stats() const;
    // Whether the client's session is up right now, as far as the client knows.
    bool connected_now() const;

    // --- used by with_session and the pool ---
    std::timed_mutex& turn() { return turn_; }
    // Connects when needed; throws NetworkError (connect failed or backoff).
    // Returns true when this made a new connection over a lost one.
    bool ensure_connected(const std::string& prefix, Clock::time_point deadline);
    // Drops the connection (a request timed out or the channel is broken).
    void drop_connection();
    // Closes the session for good, waiting a moment for the server's goodbye.
    void close();
    void count_success(bool reconnected);
    void count_failure(const std::string& message);
    void after_call() {
        if (extension_) {
            extension_->after_call(client_);
        }
    }
    // The pending asynchronous request, answered by the library's callback.
    struct Pending {
        std::uint32_t request_id = 0;
        bool done = false;
        void* response = nullptr;
        const UA_DataType* type = nullptr;
    };
    Pending& pending() { return pending_; }

  private:
    void discard_client();
    // Closes (with a goodbye to the server, or just the socket) and deletes
    // the client, pumping its event loop at most `wait` for the close.
    void release_client(bool goodbye, Clock::duration wait);
    void enter_backoff(const std::string& message, UA_StatusCode status);

    const ConnectionSettings settings_;
    std::timed_mutex turn_;
    UA_Client* client_ = nullptr;
    std::uint64_t generation_ = 0;
    bool was_connected_ = false;
    int connect_budget_ = 0;  // TCP connections the current connect may still open
    std::uint32_t max_nodes_per_read_ = 0;
    Pending pending_;
    std::shared_ptr<SessionExtension> extension_;
    opcua::LastLogMessage log_;

    // Counters and backoff: read by sessions() while a call holds turn_.
    mutable std::mutex stats_mutex_;
    std::uint64_t reads_ = 0;
    std::uint64_t reconnects_ = 0;
    std::uint64_t failures_ = 0;
    std::optional<std::string> last_error_;
    UA_StatusCode backoff_status_ = UA_STATUSCODE_GOOD;
    double backoff_step_s_ = 0.0;
    Clock::time_point retry_at_{};
    bool connected_ = false;
};

// The pool. A forked child starts with an empty one and never touches the
// parent's sockets.
std::shared_ptr<Session> acquire_session(const ConnectionSettings& settings);
std::vector<SessionStats> session_stats();
// Closes every session; returns how many there were.
std::size_t close_all_sessions();
// Every live session, for the subscription list.
std::vector<std::shared_ptr<Session>> all_sessions();

// --- templates ---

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

template <typename Body>
void with_session(const ConnectionSettings& settings, const std::string& prefix, const char* action,
                  Clock::time_point deadline, Body&& body) {
    std::shared_ptr<Session> session = acquire_session(settings);
    std::unique_lock<std::timed_mutex> lock(session->turn(), std::defer_lock);
    if (!lock.try_lock_until(deadline)) {
        const std::string message =
            prefix + action + " failed for endpoint " + settings.endpoint + ": BadTimeout (the session was busy)";
        session->count_failure(message);
        throw NetworkError(message);
    }
    try {
        bool reconnected = session->ensure_connected(prefix, deadline);
        try {
            body(*session);
        } catch (const ConnectionLost&) {
            // A server restarted between two calls: one reconnect and one
            // retry within the same call and its deadline.
            session->drop_connection();
            session->ensure_connected(prefix, deadline);
            reconnected = true;
            try {
                body(*session);
            } catch (const ConnectionLost& again) {
                session->drop_connection();
                const std::string message = prefix + action + " failed for endpoint " + settings.endpoint + ": " +
                                            UA_StatusCode_name(again.status);
                throw NetworkError(message);
            }
        }
        session->count_success(reconnected);
        session->after_call();
    } catch (const NetworkError& error) {
        session->count_failure(error.what());
        session->after_call();
        throw;
    }
}

}  // namespace norvane::live
