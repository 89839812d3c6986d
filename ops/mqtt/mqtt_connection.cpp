#include "mqtt_connection.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "mqtt_client.hpp"
#include "sparkplug.hpp"
#include "sparkplug_node.hpp"

namespace norvane::mqtt {

std::string Settings::key() const {
    // Fields joined with a separator no URI or path holds unnoticed: a unit
    // separator inside a field only makes two settings look different.
    std::string k;
    for (const std::string* part : {&uri, &client_id, &password, &ca_file, &certificate, &private_key, &spool_dir}) {
        k += *part;
        k += '\x1f';
    }
    k += username ? "u" + *username : "-";
    k += '\x1f' + std::to_string(version) + (clean_start ? "c" : "p") + (subscriber ? "s" : "P") + std::to_string(qos) +
         ':' + std::to_string(max_spool_bytes);
    for (const std::string& t : topics) {
        k += '\x1f' + t;
    }
    if (sparkplug) {
        k += "\x1fsp\x1f" + group_id + '\x1f' + edge_node_id + '\x1f' + primary_host_id;
    }
    return k;
}

Connection::Connection(Settings s) : s_(std::move(s)) {}

Connection::~Connection() {
    stop_keeper();
    shut_down();
}

void Connection::start_keeper(void (*keep)(Connection&)) {
    if (keeper_.joinable()) {
        return;
    }
    keeper_ = std::thread([this, keep] {
        std::unique_lock<std::mutex> lock(mu);
        while (!keeper_stop) {
            // Woken by a connect, a loss or a call's end; a look every quarter
            // second besides, for acknowledgements and retries.
            cv.wait_for(lock, std::chrono::milliseconds(250));
            if (keeper_stop) {
                break;
            }
            lock.unlock();
            {
                std::lock_guard<std::mutex> call(call_mu);
                try {
                    keep(*this);
                } catch (const std::exception&) {
                    // The next call meets the same trouble and reports it.
                }
            }
            lock.lock();
        }
    });
}

void Connection::stop_keeper() {
    {
        std::lock_guard<std::mutex> lock(mu);
        keeper_stop = true;
    }
    cv.notify_all();
    if (keeper_.joinable()) {
        keeper_.join();
    }
}

int Connection::send(const std::string& topic, const std::string& payload, int qos, bool retain,
                     MQTTAsync_token* token) {
    MQTTAsync_message msg = MQTTAsync_message_initializer;
    msg.payload = const_cast<char*>(payload.data());
    msg.payloadlen = static_cast<int>(payload.size());
    msg.qos = qos;
    msg.retained = retain ? 1 : 0;
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.context = this;
    if (token != nullptr) {
        if (s_.version == 5) {
            opts.onSuccess5 = &Connection::on_delivered5;
        } else {
            opts.onSuccess = &Connection::on_delivered;
        }
    }
    const int rc = MQTTAsync_sendMessage(client, topic.c_str(), &msg, &opts);
    if (token != nullptr) {
        *token = opts.token;
    }
    return rc;
}

void Connection::on_delivered(void* ctx, MQTTAsync_successData* data) {
    auto* self = static_cast<Connection*>(ctx);
    std::lock_guard<std::mutex> lock(self->mu);
    if (data != nullptr) {
        self->delivered.insert(data->token);
    }
}

void Connection::on_delivered5(void* ctx, MQTTAsync_successData5* data) {
    auto* self = static_cast<Connection*>(ctx);
    std::lock_guard<std::mutex> lock(self->mu);
    if (data != nullptr) {
        self->delivered.insert(data->token);
    }
}

namespace {

// The process's connections. Allocated once and never destroyed: the
// interpreter's exit hook closes them while the library can still talk, and
// nothing runs the library's teardown from a static destructor afterwards.
struct Pool {
    pid_t owner = getpid();
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Connection>> by_key;
};

Pool* g_pool = nullptr;
std::once_flag g_pool_once;
// Clients made and not yet destroyed, in this process.
std::atomic<int> g_clients{0};
// Set in a child forked while its parent had clients: the library's threads
// are the parent's, it believes them running and never starts its own, and
// its locks may be held by threads the child does not have. A client made
// there would never connect, or hang.
bool g_library_unusable = false;

void forked_child() {
    // The parent's clients are left as they are (their threads are not here);
    // the child starts with none.
    g_library_unusable = g_library_unusable || g_clients.load() > 0;
    g_pool = new Pool;
}

Pool& pool() {
    std::call_once(g_pool_once, [] {
        g_pool = new Pool;
        pthread_atfork(nullptr, nullptr, &forked_child);
    });
    if (g_pool->owner != getpid()) {
        forked_child();  // a child made by a fork that bypassed the handlers (vfork-like)
    }
    return *g_pool;
}

std::string describe_failure(int code, const char* message, int reason, const std::string& tls_error) {
    // The 3.1.1 connection refusals come as CONNACK return codes.
    switch (code) {
        case 1:
            return "the broker does not speak this MQTT version";
        case 2:
            return "the broker refused the client id";
        case 3:
            return "the broker is unavailable";
        case 4:
            return "bad user name or password";
        case 5:
            return "not authorised";
        default:
            break;
    }
    switch (reason) {
        case MQTTREASONCODE_BAD_USER_NAME_OR_PASSWORD:
            return "bad user name or password";
        case MQTTREASONCODE_NOT_AUTHORIZED:
            return "not authorised";
        case MQTTREASONCODE_CLIENT_IDENTIFIER_NOT_VALID:
            return "the broker refused the client id";
        case MQTTREASONCODE_UNSUPPORTED_PROTOCOL_VERSION:
            return "the broker does not speak this MQTT version";
        default:
            break;
    }
    if (!tls_error.empty()) {
        return "TLS handshake failed: " + tls_error;
    }
    std::string text = message != nullptr && *message != '\0' ? message : MQTTAsync_strerror(code);
    return text.empty() ? "connection failed (code " + std::to_string(code) + ")" : text;
}

}  // namespace

void Connection::on_lost(void* ctx, char* cause) {
    auto* self = static_cast<Connection*>(ctx);
    {
        std::lock_guard<std::mutex> lock(self->mu);
        self->state = State::waiting;
        self->subscribed = false;
        self->primary_online = false;  // known again from its retained STATE
        self->retry_at = Clock::now();
        self->last_error = cause != nullptr && *cause != '\0' ? cause : "connection lost";
    }
    if (cause != nullptr) {
        MQTTAsync_free(cause);
    }
    self->cv.notify_all();
}

int Connection::on_message(void* ctx, char* topic, int topic_len, MQTTAsync_message* message) {
    auto* self = static_cast<Connection*>(ctx);
    Incoming in;
    in.topic = topic_len > 0 ? std::string(topic, static_cast<std::size_t>(topic_len)) : std::string(topic);
    in.payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    in.qos = message->qos;
    in.retained = message->retained != 0;
    in.duplicate = message->dup != 0;
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    if (self->s_.sparkplug) {
        node_message(*self, in);
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(self->mu);
        self->inbox.push_back(std::move(in));
        ++self->received;
    }
    self->cv.notify_all();
    return 1;  // taken: the library acknowledges it now
}

void Connection::on_connected(void* ctx, char*) {
    auto* self = static_cast<Connection*>(ctx);
    {
        // The first connection reports through both the connect's answer and
        // the connected callback; the second report changes nothing.
        std::lock_guard<std::mutex> lock(self->mu);
        if (self->state == State::connected) {
            return;
        }
        if (self->ever_connected) {
            ++self->reconnects;
        }
        self->ever_connected = true;
        self->state = State::connected;
        ++self->session;
        self->session_bd_seq = self->connecting_bd_seq;
        self->refused = false;
        self->last_error.reset();
        self->tls_error.clear();
    }
    if (!self->s_.topics.empty()) {
        // Subscribing again on every connect is harmless with a kept session
        // and needed without one.
        std::vector<char*> topics;
        std::vector<int> qos;
        for (const std::string& t : self->s_.topics) {
            topics.push_back(const_cast<char*>(t.c_str()));
            qos.push_back(self->s_.qos);
        }
        MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
        opts.context = self;
        if (self->s_.version == 5) {
            opts.onSuccess5 = &Connection::on_subscribed5;
        } else {
            opts.onSuccess = &Connection::on_subscribed;
        }
        MQTTAsync_subscribeMany(self->client, static_cast<int>(topics.size()), topics.data(), qos.data(), &opts);
    }
    self->cv.notify_all();
}

void Connection::failed(int code, const char* message, int reason) {
    {
        std::lock_guard<std::mutex> lock(mu);
        const bool refusal = (code >= 1 && code <= 5) || reason >= 0x80 || !tls_error.empty();
        last_error = describe_failure(code, message, reason, tls_error);
        refused = refusal;
        state = State::waiting;
        retry_at = Clock::now() + kRetry;
        tls_error.clear();
    }
    cv.notify_all();
}

void Connection::on_connect_failure(void* ctx, MQTTAsync_failureData* data) {
    static_cast<Connection*>(ctx)->failed(data != nullptr ? data->code : -1, data != nullptr ? data->message : nullptr,
                                          0);
}

void Connection::on_connect_failure5(void* ctx, MQTTAsync_failureData5* data) {
    static_cast<Connection*>(ctx)->failed(data != nullptr ? data->code : -1, data != nullptr ? data->message : nullptr,
                                          data != nullptr ? static_cast<int>(data->reasonCode) : 0);
}

int Connection::on_tls_error(const char* text, std::size_t len, void* ctx) {
    auto* self = static_cast<Connection*>(ctx);
    std::lock_guard<std::mutex> lock(self->mu);
    if (self->tls_error.empty()) {
        self->tls_error.assign(text, len);
        while (!self->tls_error.empty() && (self->tls_error.back() == '\n' || self->tls_error.back() == '\r')) {
            self->tls_error.pop_back();
        }
    }
    return 0;
}

void Connection::start() {
    MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
    if (s_.version == 5) {
        create = MQTTAsync_createOptions_initializer5;
    }
    // The library is handed messages while the broker is connected (a
    // Sparkplug B node's only then: its buffer would send them before the new
    // session's births, with the old session's sequence numbers). What it
    // holds when the link breaks it keeps, in order and in its file store
    // with a spool, and sends first when the link is back; a message that
    // finds it full goes to the op's queue instead of pushing one out.
    create.sendWhileDisconnected = s_.sparkplug ? 0 : 1;
    create.maxBufferedMessages = static_cast<int>(2 * kWindow);
    create.allowDisconnectedSendAtAnyTime = 1;
    create.deleteOldestMessages = 0;
    create.restoreMessages = 1;
    create.persistQoS0 = 1;
    // A Sparkplug B node keeps what it has not seen acknowledged in its own
    // spool file: the library's store would send it again with the sequence
    // numbers of a session that is gone.
    const bool store = !s_.spool_dir.empty() && !s_.sparkplug;
    const int persistence = store ? MQTTCLIENT_PERSISTENCE_DEFAULT : MQTTCLIENT_PERSISTENCE_NONE;
    void* context = store ? const_cast<char*>(s_.spool_dir.c_str()) : nullptr;
    MQTTAsync handle = nullptr;
    const int rc =
        MQTTAsync_createWithOptions(&handle, s_.uri.c_str(), s_.client_id.c_str(), persistence, context, &create);
    if (rc != MQTTASYNC_SUCCESS) {
        throw std::runtime_error("MQTT broker " + s_.broker + ": cannot make a client (" + MQTTAsync_strerror(rc) +
                                 (s_.spool_dir.empty() ? ")" : "; is \"spoolDir\" " + s_.spool_dir + " writable?)"));
    }
    ++g_clients;
    MQTTAsync_setCallbacks(handle, this, &Connection::on_lost, &Connection::on_message, nullptr);
    MQTTAsync_setConnected(handle, this, &Connection::on_connected);
    std::lock_guard<std::mutex> lock(mu);
    client = handle;
}

void Connection::connect() {
    MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
    if (s_.version == 5) {
        opts = MQTTAsync_connectOptions_initializer5;
        opts.cleanstart = s_.clean_start ? 1 : 0;
        if (!s_.clean_start) {
            // A kept session has to outlive the connection explicitly in MQTT 5.
            MQTTProperties_free(&connect_props_);
            connect_props_ = MQTTProperties_initializer;
            session_expiry_.identifier = MQTTPROPERTY_CODE_SESSION_EXPIRY_INTERVAL;
            session_expiry_.value.integer4 = 7 * 24 * 3600;
            MQTTProperties_add(&connect_props_, &session_expiry_);
            opts.connectProperties = &connect_props_;
        }
        opts.onFailure5 = &Connection::on_connect_failure5;
        opts.onSuccess5 = &Connection::on_connect_success5;
    } else {
        opts.cleansession = s_.clean_start ? 1 : 0;
        opts.onFailure = &Connection::on_connect_failure;
        opts.onSuccess = &Connection::on_connect_success;
    }
    opts.MQTTVersion = s_.version == 5 ? MQTTVERSION_5 : MQTTVERSION_3_1_1;
    opts.keepAliveInterval = 10;
    opts.connectTimeout = 5;
    opts.automaticReconnect = 1;
    MQTTAsync_willOptions will = MQTTAsync_willOptions_initializer;
    std::string will_topic;
    if (s_.sparkplug) {
        // Every connect carries a death certificate with a new bdSeq, so the
        // library cannot reconnect by itself with the old one: the calls do.
        opts.automaticReconnect = 0;
        (s_.version == 5 ? opts.cleanstart : opts.cleansession) = 1;
        opts.connectProperties = nullptr;
        std::string payload;
        {
            std::lock_guard<std::mutex> lock(mu);
            connecting_bd_seq = next_bd_seq;
            next_bd_seq = (next_bd_seq + 1) % 256;
            will_payload = death_certificate(connecting_bd_seq);
            payload = will_payload;
        }
        will_topic = node_topic(s_, "NDEATH");
        will.topicName = will_topic.c_str();
        will_payload_buffer_ = payload;
        will.payload.data = will_payload_buffer_.data();
        will.payload.len = static_cast<int>(will_payload_buffer_.size());
        will.qos = 1;
        will.retained = 0;
        opts.will = &will;
    }
    opts.minRetryInterval = 1;
    opts.maxRetryInterval = 2;
    opts.context = this;
    if (s_.username) {
        opts.username = s_.username->c_str();
        opts.password = s_.password.c_str();
    }
    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    if (s_.tls) {
        ssl.trustStore = s_.ca_file.empty() ? nullptr : s_.ca_file.c_str();
        ssl.keyStore = s_.certificate.empty() ? nullptr : s_.certificate.c_str();
        ssl.privateKey = s_.private_key.empty() ? nullptr : s_.private_key.c_str();
        ssl.enableServerCertAuth = 1;
        ssl.verify = 1;
        ssl.ssl_error_cb = &Connection::on_tls_error;
        ssl.ssl_error_context = this;
        opts.ssl = &ssl;
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        state = State::connecting;
        attempted = true;
    }
    const int rc = MQTTAsync_connect(client, &opts);
    if (rc != MQTTASYNC_SUCCESS) {
        failed(rc, MQTTAsync_strerror(rc), 0);
    }
}

void Connection::shut_down() {
    MQTTAsync handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu);
        std::swap(handle, client);
    }
    if (handle == nullptr) {
        return;
    }
    // Messages in flight get a moment to finish; what is spooled on disk stays
    // for the next process with the same spool.
    MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
    opts.timeout = 1000;
    if (s_.sparkplug && MQTTAsync_isConnected(handle)) {
        // A node that leaves on purpose says so itself: the broker sends the
        // will only for a connection that breaks.
        std::string death;
        {
            std::lock_guard<std::mutex> lock(mu);
            death = death_certificate(session_bd_seq);
        }
        MQTTAsync_message msg = MQTTAsync_message_initializer;
        msg.payload = death.data();
        msg.payloadlen = static_cast<int>(death.size());
        msg.qos = 1;
        MQTTAsync_responseOptions none = MQTTAsync_responseOptions_initializer;
        MQTTAsync_sendMessage(handle, node_topic(s_, "NDEATH").c_str(), &msg, &none);
    }
    if (MQTTAsync_isConnected(handle) && MQTTAsync_disconnect(handle, &opts) == MQTTASYNC_SUCCESS) {
        const auto until = Clock::now() + std::chrono::milliseconds(1500);
        while (MQTTAsync_isConnected(handle) && Clock::now() < until) {
            usleep(5000);
        }
    }
    MQTTAsync_destroy(&handle);
    --g_clients;
}

std::shared_ptr<Connection> connection_for(const Settings& settings) {
    Pool& p = pool();
    if (g_library_unusable) {
        throw std::runtime_error(
            "MQTT broker " + settings.broker +
            ": this process was forked while its parent had MQTT connections open, and the client library cannot "
            "start again in it; close them before forking (_mqtt_link.close_connections()) or start the process "
            "with the 'spawn' or 'forkserver' method");
    }
    std::lock_guard<std::mutex> lock(p.mu);
    auto& slot = p.by_key[settings.key()];
    if (!slot) {
        slot = std::make_shared<Connection>(settings);
    }
    return slot;
}

// A client that has never reached its broker is retried from the calls, one
// attempt a second (once connected, the library reconnects by itself, except
// a Sparkplug B node's, which the calls reconnect). Only the first attempt is
// waited for, so a broker that is away costs later calls nothing.
void ensure_started(Connection& c, Clock::time_point deadline) {
    bool created;
    bool start_now;
    bool first;
    {
        std::lock_guard<std::mutex> lock(c.mu);
        created = c.client != nullptr;
        first = !c.attempted;
        start_now = first || (c.state == Connection::State::waiting && (!c.ever_connected || c.s_.sparkplug) &&
                              Clock::now() >= c.retry_at);
    }
    if (!created) {
        c.start();
    }
    if (start_now) {
        c.connect();
    }
    std::unique_lock<std::mutex> lock(c.mu);
    if (first) {
        // A subscriber's first call returns subscribed, so that what is
        // published after it reaches this consumer.
        c.cv.wait_until(lock, deadline, [&] {
            return c.state == Connection::State::connected ? c.s_.topics.empty() || c.subscribed
                                                           : c.state != Connection::State::connecting;
        });
    }
    if (c.refused && c.state != Connection::State::connected) {
        throw RefusedError("MQTT broker " + c.s_.broker + " refused the connection: " + c.last_error.value_or("?"));
    }
}

namespace {

std::size_t pending_tokens(MQTTAsync client) {
    MQTTAsync_token* tokens = nullptr;
    std::size_t n = 0;
    if (MQTTAsync_getPendingTokens(client, &tokens) == MQTTASYNC_SUCCESS && tokens != nullptr) {
        while (tokens[n] != -1) {
            ++n;
        }
        MQTTAsync_free(tokens);
    }
    return n;
}

}  // namespace

void open_spool(Connection& c, const std::function<void(std::string&&, std::uint64_t)>& recovered) {
    if (c.spool_opened || c.s_.spool_file.empty()) {
        return;
    }
    c.spool = std::make_unique<SpoolFile>(c.s_.spool_file);
    c.spool_opened = true;
    for (auto& [id, record] : c.spool->take_recovered()) {
        recovered(std::move(record), id);
    }
}

namespace {

// A queued message in the spool file: qos, retain, the topic's length, the
// topic, the payload.
std::string spool_record(const Connection::Waiting& w) {
    std::string r;
    r += static_cast<char>(w.qos);
    r += static_cast<char>(w.retain ? 1 : 0);
    const auto len = static_cast<std::uint32_t>(w.topic.size());
    r.append(reinterpret_cast<const char*>(&len), sizeof len);
    r += w.topic;
    r += w.payload;
    return r;
}

void recover_message(Connection& c, std::string&& record, std::uint64_t id) {
    std::uint32_t len = 0;
    if (record.size() < 2 + sizeof len) {
        c.spool->done(id);
        return;
    }
    std::memcpy(&len, record.data() + 2, sizeof len);
    if (len > record.size() - 2 - sizeof len) {
        c.spool->done(id);
        return;
    }
    Connection::Waiting w;
    w.qos = record[0] == 0 ? 0 : 1;
    w.retain = record[1] != 0;
    w.topic = record.substr(2 + sizeof len, len);
    w.payload = record.substr(2 + sizeof len + len);
    w.spool_id = id;
    c.queue_bytes += w.topic.size() + w.payload.size() + 16;
    c.queue.push_back(std::move(w));
}

bool full(int rc) { return rc == MQTTASYNC_MAX_BUFFERED_MESSAGES || rc == MQTTASYNC_NO_MORE_MSGIDS; }

[[noreturn]] void refused_message(const Connection& c, int rc) {
    throw std::runtime_error("MQTT broker " + c.s_.broker + ": the client library refused a message (" +
                             MQTTAsync_strerror(rc) + ")");
}

// Hands the oldest queued messages to the library, at most room of them.
std::size_t hand_over(Connection& c, std::size_t room) {
    std::size_t handed = 0;
    while (handed < room && !c.queue.empty()) {
        Connection::Waiting& w = c.queue.front();
        const int rc = c.send(w.topic, w.payload, w.qos, w.retain, nullptr);
        if (full(rc)) {
            break;
        }
        if (rc != MQTTASYNC_SUCCESS) {
            refused_message(c, rc);
        }
        if (c.spool) {
            c.spool->done(w.spool_id);  // the library's file store has it now
        }
        c.queue_bytes -= w.topic.size() + w.payload.size() + 16;
        c.queue.pop_front();
        ++handed;
    }
    return handed;
}

// What the library holds: sent and unacknowledged, or waiting in its buffer.
std::size_t library_room(Connection& c, bool connected) {
    const std::size_t held = pending_tokens(c.client);
    return connected && held < Connection::kWindow ? Connection::kWindow - held : 0;
}

bool is_connected(Connection& c) {
    std::lock_guard<std::mutex> lock(c.mu);
    return c.state == Connection::State::connected;
}

void keep_messages(Connection& c) {
    ensure_started(c, Clock::now());  // a client that never reached its broker tries again
    const bool connected = is_connected(c);
    hand_over(c, library_room(c, connected));
    if (c.spool) {
        c.spool->flush();
    }
}

}  // namespace

PublishStatus publish(Connection& c, const std::vector<Outgoing>& messages, int qos, bool retain,
                      Clock::time_point deadline) {
    std::lock_guard<std::mutex> call(c.call_mu);
    ensure_started(c, deadline);
    open_spool(c, [&](std::string&& record, std::uint64_t id) { recover_message(c, std::move(record), id); });

    PublishStatus st;
    const bool connected = is_connected(c);
    std::size_t room = library_room(c, connected);
    room -= hand_over(c, room);
    std::uint64_t dropped_now = 0;
    for (const Outgoing& m : messages) {
        // Straight to the library while nothing older waits and it has room;
        // otherwise behind what waits, in order.
        if (room > 0 && c.queue.empty()) {
            const int rc = c.send(m.topic, m.payload, qos, retain, nullptr);
            if (rc == MQTTASYNC_SUCCESS) {
                ++st.accepted;
                --room;
                continue;
            }
            if (!full(rc)) {
                refused_message(c, rc);
            }
            room = 0;
        }
        Connection::Waiting w{m.topic, m.payload, qos, retain, 0};
        if (c.spool) {
            w.spool_id = c.spool->append(spool_record(w));
        }
        c.queue_bytes += w.topic.size() + w.payload.size() + 16;
        c.queue.push_back(std::move(w));
        ++st.accepted;
    }
    // Past the bound the oldest waiting messages go, counted.
    while (c.queue_bytes > c.s_.max_spool_bytes && c.queue.size() > 1) {
        const Connection::Waiting& w = c.queue.front();
        if (c.spool) {
            c.spool->done(w.spool_id);
        }
        c.queue_bytes -= w.topic.size() + w.payload.size() + 16;
        c.queue.pop_front();
        ++dropped_now;
    }
    if (c.spool) {
        c.spool->flush();
    }
    if (!c.queue.empty()) {
        c.start_keeper(&keep_messages);
    }
    const std::size_t held = pending_tokens(c.client);
    std::lock_guard<std::mutex> lock(c.mu);
    c.published += st.accepted;
    c.dropped += dropped_now;
    st.dropped = c.dropped;
    st.connected = c.state == Connection::State::connected;
    st.pending = st.connected ? held : 0;
    st.spooled = c.queue.size() + (st.connected ? 0 : held);
    return st;
}

std::vector<Incoming> take(Connection& c, std::size_t max, Clock::time_point wait_until, Clock::time_point deadline,
                           bool& connected,
                           const std::function<void(Connection&, std::vector<Incoming>&)>& under_call_lock) {
    std::lock_guard<std::mutex> call(c.call_mu);
    ensure_started(c, deadline);
    std::unique_lock<std::mutex> lock(c.mu);
    c.cv.wait_until(lock, wait_until, [&] { return !c.inbox.empty(); });
    std::vector<Incoming> out;
    const std::size_t n = std::min(max, c.inbox.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(std::move(c.inbox.front()));
        c.inbox.pop_front();
    }
    connected = c.state == Connection::State::connected;
    lock.unlock();
    if (under_call_lock) {
        under_call_lock(c, out);
    }
    return out;
}

std::vector<ConnectionStats> connection_stats() {
    std::vector<std::shared_ptr<Connection>> all;
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mu);
        for (auto& entry : p.by_key) {
            all.push_back(entry.second);
        }
    }
    std::vector<ConnectionStats> out;
    for (auto& c : all) {
        std::lock_guard<std::mutex> lock(c->mu);
        ConnectionStats s;
        s.broker = c->s_.broker;
        s.client_id = c->s_.client_id;
        s.subscriber = c->s_.subscriber;
        s.connected = c->state == Connection::State::connected;
        s.published = c->published;
        s.received = c->received;
        s.reconnects = c->reconnects;
        s.dropped = c->dropped;
        s.last_error = c->last_error;
        out.push_back(std::move(s));
    }
    return out;
}

std::size_t close_all_connections() {
    std::map<std::string, std::shared_ptr<Connection>> all;
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mu);
        all.swap(p.by_key);
    }
    for (auto& entry : all) {
        Connection& c = *entry.second;
        c.stop_keeper();
        // A call still running on it finishes first. What waits in the op's
        // queue goes to the library if the broker is there, so that the
        // goodbye's moment covers it too; with a spool the rest stays there.
        std::lock_guard<std::mutex> call(c.call_mu);
        const auto until = Clock::now() + std::chrono::seconds(1);
        while (c.client != nullptr && !c.s_.sparkplug && !c.queue.empty() && is_connected(c) && Clock::now() < until) {
            try {
                keep_messages(c);
            } catch (const std::exception&) {
                break;
            }
            if (!c.queue.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        c.shut_down();
    }
    return all.size();
}

}  // namespace norvane::mqtt
