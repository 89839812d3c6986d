// The pooled connection's insides, shared by the files that drive it: the
// connection itself and the Sparkplug B edge node riding on it.
#pragma once

#include <MQTTAsync.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "mqtt_connection.hpp"
#include "sparkplug.hpp"
#include "spool_file.hpp"

namespace norvane::mqtt {

struct SparkplugNode;

class Connection {
  public:
    explicit Connection(Settings s);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    const Settings s_;
    std::mutex call_mu;  // calls on one connection take turns

    // Everything below is shared with the library's threads, under mu. The
    // library is never called while mu is held: its threads call back into
    // us holding its own lock, so the other order would deadlock.
    std::mutex mu;
    std::condition_variable cv;
    MQTTAsync client = nullptr;
    enum class State { idle, connecting, connected, waiting } state = State::idle;
    bool ever_connected = false;
    bool attempted = false;
    bool refused = false;
    bool subscribed = false;  // the broker has answered this session's subscribe
    std::optional<std::string> last_error;
    std::string tls_error;
    Clock::time_point retry_at{};
    std::deque<Incoming> inbox;
    std::uint64_t published = 0;
    std::uint64_t received = 0;
    std::uint64_t reconnects = 0;
    std::uint64_t dropped = 0;
    bool keeper_stop = false;

    // Under call_mu: the messages that wait for the broker in the op's own
    // queue, oldest first, and the spool file that keeps them across restarts.
    // The library's buffer walks all it holds for every message it takes,
    // so it is given no more than kWindow at a time.
    struct Waiting {
        std::string topic;
        std::string payload;
        int qos = 1;
        bool retain = false;
        std::uint64_t spool_id = 0;
    };
    std::deque<Waiting> queue;
    std::uint64_t queue_bytes = 0;
    std::unique_ptr<SpoolFile> spool;
    bool spool_opened = false;
    // Sparkplug B edge nodes: a new session per connect, each with the
    // bdSeq its will was made with; what the node was told meanwhile.
    std::uint64_t session = 0;
    std::uint64_t connecting_bd_seq = 0;
    std::uint64_t session_bd_seq = 0;
    std::uint64_t next_bd_seq = 0;
    std::string will_payload;
    bool rebirth_requested = false;
    bool primary_online = false;
    std::set<MQTTAsync_token> delivered;  // acknowledged since the node last looked

    // Under call_mu: the state of the Sparkplug B edge node or host
    // application this connection carries, made by the first call that needs it.
    std::shared_ptr<SparkplugNode> node;  // shared_ptr: destroyed where the type is unknown
    std::shared_ptr<sparkplug::Host> host;

    void start();
    // Hands one message to the library; with a token, it is reported in
    // delivered once the broker has it (QoS 1) or it was written (QoS 0).
    int send(const std::string& topic, const std::string& payload, int qos, bool retain, MQTTAsync_token* token);
    void connect();
    void shut_down();

    // Runs keep(*this) in a thread of its own while something waits, so
    // that what waits goes out when the broker returns even when no call
    // comes; under call_mu. stop_keeper() without call_mu.
    void start_keeper(void (*keep)(Connection&));
    void stop_keeper();

    static constexpr auto kRetry = std::chrono::seconds(1);
    static constexpr std::size_t kWindow = 1'000;

  private:
    std::thread keeper_;
    std::string will_payload_buffer_;  // the library reads the will from here while it reconnects
    MQTTProperty session_expiry_{};
    MQTTProperties connect_props_ = MQTTProperties_initializer;

    static void on_lost(void* ctx, char* cause);
    static int on_message(void* ctx, char* topic, int topic_len, MQTTAsync_message* message);
    static void on_connected(void* ctx, char* cause);
    static void on_connect_success(void* ctx, MQTTAsync_successData*) { on_connected(ctx, nullptr); }
    static void on_connect_success5(void* ctx, MQTTAsync_successData5*) { on_connected(ctx, nullptr); }
    static void on_connect_failure(void* ctx, MQTTAsync_failureData* data);
    static void on_connect_failure5(void* ctx, MQTTAsync_failureData5* data);
    static void on_subscribed(void* ctx, MQTTAsync_successData*) { static_cast<Connection*>(ctx)->set_subscribed(); }
    static void on_subscribed5(void* ctx, MQTTAsync_successData5*) { static_cast<Connection*>(ctx)->set_subscribed(); }
    void set_subscribed() {
        {
            std::lock_guard<std::mutex> lock(mu);
            subscribed = true;
        }
        cv.notify_all();
    }
    static void on_delivered(void* ctx, MQTTAsync_successData* data);
    static void on_delivered5(void* ctx, MQTTAsync_successData5* data);
    static int on_tls_error(const char* text, std::size_t len, void* ctx);
    void failed(int code, const char* message, int reason);
};

// Makes the client and starts its first connection when needed, waiting for
// the first attempt only; throws RefusedError on a refusal the caller has to fix.
void ensure_started(Connection& c, Clock::time_point deadline);

// Opens the connection's spool file on first use; what an earlier process
// left in it comes back through recovered. Under call_mu.
void open_spool(Connection& c, const std::function<void(std::string&&, std::uint64_t)>& recovered);

}  // namespace norvane::mqtt
