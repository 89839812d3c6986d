// One pooled OPC UA session of the live ops: its client, connected when a
// call needs it, reconnected after a loss, with backoff after failed
// connects; and the counters sessions() shows.
//
// Everything here runs without the interpreter lock and touches no Python
// object: the ops read the payload into plain values first, release the lock
// around the network work and build their results after taking it back.
#pragma once

#include <open62541/client.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "live_async.hpp"

namespace norvane::live {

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
    // How long the server keeps the session for us after a connection is
    // lost (as asked; the server grants what it can).
    std::uint32_t session_timeout_ms = 60000;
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

// Thrown by an op's body when the connection turned out to be gone: the
// session connects again and runs the body once more.
struct ConnectionLost {
    UA_StatusCode status;
};

struct SessionStats {
    std::string endpoint;
    std::string mode;
    std::string policy;
    std::optional<std::string> username;
    std::string state;  // "connected", "backoff", "disconnected"
    std::uint64_t reads = 0;
    std::uint64_t reconnects = 0;  // sessions made anew after a loss
    std::uint64_t resumes = 0;     // the same session activated on a new connection
    std::uint64_t failures = 0;
    std::optional<std::string> last_error;
    double retry_in_seconds = 0.0;
};

// What the server declares of itself, read once per connection when an op
// first asks.
// Each 0 when unlimited or not declared.
struct ServerLimits {
    std::uint32_t max_nodes_per_read = 0;
    std::uint32_t max_nodes_per_browse = 0;
    std::uint32_t max_monitored_items_per_call = 0;
    std::uint32_t max_nodes_per_history_read_data = 0;
};

class SubscriptionSet;

// What connecting did: nothing (the connection was up), opened a first
// connection, activated the kept session on a new connection, or had to
// make a new session because the server no longer had the old one.
enum class Connected { already, first, resumed, new_session };

class Session {
  public:
    explicit Session(ConnectionSettings settings);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const ConnectionSettings& settings() const { return settings_; }

    // Runs body(*this) on a connected client: waits for the session's turn
    // (until the deadline), connects when needed (honouring the backoff) and,
    // when body throws ConnectionLost, connects again and runs it once more.
    // Counts the call; throws NetworkError, whose text starts with prefix
    // and names the action ("read"). Returns false, running nothing, when
    // the session was closed while the call waited: the caller takes a fresh
    // session from the pool.
    template <typename Body>
    bool run(const std::string& prefix, const char* action, Clock::time_point deadline, Body&& body);

    // Closes the session for good once no call runs on it, saying goodbye to
    // the server.
    void close();

    // --- for an op's body, which runs with the session's turn held ---
    UA_Client* client() const { return client_; }
    UA_StatusCode call(void* response, const UA_DataType* response_type, Clock::time_point deadline,
                       const AsyncSender& send) {
        return call_async(client_, pending_, response, response_type, deadline, send);
    }
    UA_StatusCode service(const void* request, const UA_DataType* request_type, void* response,
                          const UA_DataType* response_type, Clock::time_point deadline) {
        return call_service(client_, pending_, request, request_type, response, response_type, deadline);
    }
    // Reads one attribute of one node into *value (cleared by the caller);
    // returns the transport or service status.
    UA_StatusCode read_one(const UA_NodeId& node, UA_UInt32 attribute, UA_DataValue* value, Clock::time_point deadline);
    // Returns on Good; otherwise throws what the status means: ConnectionLost
    // for a lost channel or session, NetworkError for the rest, after
    // dropping the connection when the server stopped answering (BadTimeout).
    void check(UA_StatusCode status, const std::string& prefix, const char* action);
    // Drops the connection to a server that stopped answering or a channel
    // that broke: the next call connects again and resumes the session.
    void drop_connection();
    const ServerLimits& limits(Clock::time_point deadline);
    // The server's NamespaceArray (index -> URI), read once per connection
    // when an op first asks; a failed read throws as check() does.
    const std::vector<std::string>& namespaces(Clock::time_point deadline, const std::string& prefix,
                                               const char* action);
    // The subscriptions made on this session, made on first use.
    SubscriptionSet& subscriptions();
    // Whether the client's session is up right now, as far as the client knows.
    bool connected_now() const;

    // --- from any thread ---
    SessionStats stats() const;
    // The subscriptions, for listing without the session's turn; may be null.
    std::shared_ptr<const SubscriptionSet> subscriptions_for_listing() const;

  private:
    enum class Goodbye { say, skip };
    // Connects when needed; throws NetworkError (connect failed, or backoff).
    // A client whose connection broke while the server may still hold its
    // session connects again and activates that session, so that its
    // subscriptions and their queued changes carry on; only when the server
    // no longer has it is a new session made.
    Connected ensure_connected(const std::string& prefix, Clock::time_point deadline);
    void refuse_during_backoff(const std::string& prefix) const;
    // Opens a connection for the client (a new one when there is none) and
    // waits until its session is activated.
    UA_StatusCode connect(Clock::time_point deadline);
    // Whether the client holds a session the server may still keep.
    bool session_kept() const;
    // The client's session, to tell a resumed session from a new one; null
    // when it has none.
    UA_NodeId session_token() const;
    // Closes the channel but keeps the client and its session; false when
    // it would not close in time.
    bool close_channel();
    void on_connected();
    // Closes the connection (with a goodbye to the server, or just the
    // socket) and deletes the client, pumping its event loop at most `wait`.
    void disconnect(Goodbye goodbye, Clock::duration wait);
    void enter_backoff(const std::string& message, UA_StatusCode status);
    void count_success(Connected outcome);
    void count_failure(const std::string& message);
    void finish_call();

    const ConnectionSettings settings_;
    std::timed_mutex turn_;  // calls on the session take turns
    bool closed_ = false;    // closed for good; with turn_ held
    UA_Client* client_ = nullptr;
    bool was_connected_ = false;
    int connect_budget_ = 0;  // TCP connections the current connect may still open
    std::optional<ServerLimits> limits_;
    std::optional<std::vector<std::string>> namespaces_;
    PendingRequest pending_;
    std::shared_ptr<SubscriptionSet> subscriptions_;

    // Counters and backoff: read by sessions() while a call holds turn_.
    mutable std::mutex stats_mutex_;
    std::uint64_t reads_ = 0;
    std::uint64_t reconnects_ = 0;
    std::uint64_t resumes_ = 0;
    std::uint64_t failures_ = 0;
    std::optional<std::string> last_error_;
    UA_StatusCode backoff_status_ = UA_STATUSCODE_GOOD;
    double backoff_step_s_ = 0.0;
    Clock::time_point retry_at_{};
    bool connected_ = false;
};

template <typename Body>
bool Session::run(const std::string& prefix, const char* action, Clock::time_point deadline, Body&& body) {
    std::unique_lock<std::timed_mutex> lock(turn_, std::defer_lock);
    if (!lock.try_lock_until(deadline)) {
        const std::string message =
            prefix + action + " failed for endpoint " + settings_.endpoint + ": BadTimeout (the session was busy)";
        count_failure(message);
        throw NetworkError(message);
    }
    if (closed_) {
        return false;
    }
    try {
        Connected outcome = ensure_connected(prefix, deadline);
        try {
            body(*this);
        } catch (const ConnectionLost&) {
            // The connection broke or the server restarted between two
            // calls: one reconnect and one retry within the same call and
            // its deadline.
            drop_connection();
            outcome = ensure_connected(prefix, deadline);
            try {
                body(*this);
            } catch (const ConnectionLost& again) {
                drop_connection();
                throw NetworkError(prefix + action + " failed for endpoint " + settings_.endpoint + ": " +
                                   UA_StatusCode_name(again.status));
            }
        }
        count_success(outcome);
        finish_call();
    } catch (const NetworkError& error) {
        count_failure(error.what());
        finish_call();
        throw;
    }
    return true;
}

}  // namespace norvane::live
