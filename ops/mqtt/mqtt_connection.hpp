// The pooled MQTT connections: one Paho asynchronous client per set of
// connection settings, kept for the process's life.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace norvane::mqtt {

using Clock = std::chrono::steady_clock;

// Everything that makes a connection, read and checked from the payload.
struct Settings {
    std::string broker;  // as the caller wrote it, for messages
    std::string uri;     // as the library takes it: tcp:// or ssl://
    bool tls = false;
    std::string client_id;
    std::optional<std::string> username;
    std::string password;  // from "passwordFile"
    std::string ca_file;
    std::string certificate;
    std::string private_key;
    int version = 4;  // 4: MQTT 3.1.1, 5: MQTT 5
    bool clean_start = false;
    std::string spool_dir;   // empty: messages wait in memory
    std::string spool_file;  // in spool_dir: what waits in the op's own queue
    std::uint64_t max_spool_bytes = 100ull * 1024 * 1024;
    // Subscribers only: what to subscribe to on every (re)connect.
    std::vector<std::string> topics;
    int qos = 1;
    bool subscriber = false;
    // A Sparkplug B edge node (publisher): one connection per node, whose
    // will is the node's death certificate.
    bool sparkplug = false;
    std::string group_id;
    std::string edge_node_id;
    std::string primary_host_id;  // empty: no primary host application to wait for

    std::string key() const;
};

struct Outgoing {
    std::string topic;
    std::string payload;
};

struct Incoming {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retained = false;
    bool duplicate = false;
};

struct PublishStatus {
    std::size_t accepted = 0;
    std::size_t pending = 0;
    std::size_t spooled = 0;
    std::uint64_t dropped = 0;
    bool connected = false;
};

struct ConnectionStats {
    std::string broker;
    std::string client_id;
    bool subscriber = false;
    bool connected = false;
    std::uint64_t published = 0;
    std::uint64_t received = 0;
    std::uint64_t reconnects = 0;
    std::uint64_t dropped = 0;
    std::optional<std::string> last_error;
};

// A refusal the caller has to fix (credentials, certificates): the call fails
// with it instead of waiting for a broker that will never take it.
class RefusedError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Connection;

// The pooled connection for these settings, made on first use. Called
// without the interpreter lock.
std::shared_ptr<Connection> connection_for(const Settings& settings);

// Hands the messages to the library, connecting first when needed; waits for
// the broker only on a connection's first attempt and never past deadline.
PublishStatus publish(Connection& connection, const std::vector<Outgoing>& messages, int qos, bool retain,
                      Clock::time_point deadline);

// Takes up to max messages that arrived since the previous call, waiting until
// wait_until for the first when none is there.
// under_call_lock sees them before the next caller takes any, so that what
// keeps state across messages (Sparkplug B sequence numbers) reads them in
// arrival order.
std::vector<Incoming> take(Connection& connection, std::size_t max, Clock::time_point wait_until,
                           Clock::time_point deadline, bool& connected,
                           const std::function<void(Connection&, std::vector<Incoming>&)>& under_call_lock = {});

std::vector<ConnectionStats> connection_stats();
std::size_t close_all_connections();

}  // namespace norvane::mqtt
