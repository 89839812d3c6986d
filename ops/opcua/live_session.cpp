#include "live_session.hpp"

#include <open62541/client_config_default.h>
#include <open62541/plugin/pki_default.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>

#include "live_certificates.hpp"

namespace norvane::live {

namespace {

constexpr double kFirstBackoffS = 0.5;
constexpr double kLastBackoffS = 10.0;
constexpr double kJitter = 0.2;

// A closing session waits this long at most for the server's goodbye.
constexpr auto kCloseWait = std::chrono::milliseconds(300);

struct Pool {
    std::map<std::string, std::shared_ptr<Session>> sessions;
};

// Never destroyed: the sessions are closed at interpreter exit by the
// module's atexit hook, and a destructor running after the interpreter and
// the library's globals are gone would only risk a crash at exit.
std::mutex g_pool_mutex;
Pool* g_pool = new Pool;
pid_t g_pool_pid = getpid();

void before_fork() { g_pool_mutex.lock(); }
void after_fork_in_parent() { g_pool_mutex.unlock(); }
void after_fork_in_child() {
    // The parent's clients share their sockets with the parent: closing them
    // here would end the parent's sessions. They are left alone (a small
    // one-time leak in the child) and the child starts afresh.
    g_pool = new Pool;
    g_pool_pid = getpid();
    g_pool_mutex.unlock();
}

const int g_fork_handlers = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

std::string policy_uri(const std::string& policy) {
    if (policy == "Basic256Sha256") {
        return "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
    }
    if (policy == "Aes128Sha256RsaOaep") {
        return "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep";
    }
    if (policy == "Aes256Sha256RsaPss") {
        return "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss";
    }
    return "http://opcfoundation.org/UA/SecurityPolicy#None";
}

const char* mode_name(UA_MessageSecurityMode mode) {
    switch (mode) {
        case UA_MESSAGESECURITYMODE_SIGN:
            return "Sign";
        case UA_MESSAGESECURITYMODE_SIGNANDENCRYPT:
            return "SignAndEncrypt";
        default:
            return "None";
    }
}

// An encrypted private key would make the library ask for its password on
// the terminal; a pipeline has no terminal.
UA_StatusCode refuse_key_password(UA_ClientConfig*, UA_ByteString*) { return UA_STATUSCODE_BADSECURITYCHECKSFAILED; }

UA_ByteString view(const std::string& bytes) {
    UA_ByteString b;
    b.length = bytes.size();
    b.data = reinterpret_cast<UA_Byte*>(const_cast<char*>(bytes.data()));
    return b;
}

// Every new TCP connection of a connect shows as the channel state
// Connecting; the client's context holds how many more it may open. When the
// last one starts, a hang-up ends the connect instead of starting another.
void count_connect_attempt(UA_Client* client, UA_SecureChannelState channel, UA_SessionState, UA_StatusCode) {
    UA_ClientConfig* config = UA_Client_getConfig(client);
    auto* budget = static_cast<int*>(config->clientContext);
    if (budget != nullptr && channel == UA_SECURECHANNELSTATE_CONNECTING && --*budget <= 0) {
        config->noReconnect = true;
    }
}

// A client configured for the settings; null with *status set when the
// security configuration fails.
UA_Client* make_client(const ConnectionSettings& s, opcua::LastLogMessage* log, int* budget, UA_StatusCode* status) {
    UA_ClientConfig config;
    std::memset(&config, 0, sizeof config);
    // Before the defaults: they hand the logger to the event loop and the
    // security policies.
    config.logging = opcua::new_quiet_logger(log);
    *status = UA_STATUSCODE_GOOD;
    config.clientContext = budget;
    config.stateCallback = count_connect_attempt;
    if (s.mode == UA_MESSAGESECURITYMODE_NONE) {
        *status = UA_ClientConfig_setDefault(&config);
    } else {
        const Credentials credentials = client_credentials(s);
        std::vector<UA_ByteString> trust;
        trust.reserve(s.trusted_der.size());
        for (const std::string& der : s.trusted_der) {
            trust.push_back(view(der));
        }
        config.privateKeyPasswordCallback = refuse_key_password;
        *status = UA_ClientConfig_setDefaultEncryption(&config, view(credentials.certificate_der),
                                                       view(credentials.private_key_der), trust.data(), trust.size(),
                                                       nullptr, 0);
        if (*status == UA_STATUSCODE_GOOD && s.trust_any) {
            if (config.certificateVerification.clear != nullptr) {
                config.certificateVerification.clear(&config.certificateVerification);
            }
            UA_CertificateVerification_AcceptAll(&config.certificateVerification);
        }
        config.securityMode = s.mode;
        UA_String_clear(&config.securityPolicyUri);
        config.securityPolicyUri = UA_STRING_ALLOC(policy_uri(s.policy).c_str());
        // Servers refuse a client whose announced URI differs from its certificate's.
        UA_String_clear(&config.clientDescription.applicationUri);
        config.clientDescription.applicationUri = UA_STRING_ALLOC(credentials.application_uri.c_str());
    }
    if (*status == UA_STATUSCODE_GOOD && s.username) {
        *status = UA_ClientConfig_setAuthenticationUsername(&config, s.username->c_str(), s.password.c_str());
    }
    // Each call bounds its own requests; the library's default of 5 s would
    // cut a longer "timeoutMs" short.
    config.timeout = 3600 * 1000;
    if (*status != UA_STATUSCODE_GOOD) {
        UA_ClientConfig_clear(&config);
        return nullptr;
    }
    UA_Client* client = UA_Client_newWithConfig(&config);
    if (client == nullptr) {
        UA_ClientConfig_clear(&config);
        *status = UA_STATUSCODE_BADOUTOFMEMORY;
    }
    return client;
}

bool fully_connected(UA_Client* client) {
    UA_SecureChannelState channel;
    UA_SessionState session;
    UA_StatusCode status;
    UA_Client_getState(client, &channel, &session, &status);
    return status == UA_STATUSCODE_GOOD && channel == UA_SECURECHANNELSTATE_OPEN &&
           session == UA_SESSIONSTATE_ACTIVATED;
}

void service_callback(UA_Client*, void* userdata, UA_UInt32 request_id, void* response) {
    auto* pending = static_cast<Session::Pending*>(userdata);
    // An answer to a request that an earlier call gave up on.
    if (pending->request_id != request_id || pending->done) {
        return;
    }
    pending->done = true;
    UA_copy(response, pending->response, pending->type);
}

double jittered(double seconds) {
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_real_distribution<double> factor(1.0 - kJitter, 1.0 + kJitter);
    return seconds * factor(rng);
}

}  // namespace

std::string ConnectionSettings::key() const {
    std::string k;
    auto add = [&k](const std::string& part) {
        k += std::to_string(part.size());
        k += ':';
        k += part;
    };
    add(endpoint);
    add(mode_name(mode));
    add(policy);
    add(username ? "u" + *username : "-");
    add(password);
    add(certificate_path);
    add(private_key_path);
    for (const std::string& p : trusted_paths) {
        add(p);
    }
    add(trust_any ? "any" : "listed");
    return k;
}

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

UA_StatusCode call_async(Session& session, void* response, const UA_DataType* response_type, Clock::time_point deadline,
                         const AsyncSender& send) {
    UA_Client* client = session.client();
    if (client == nullptr) {
        return UA_STATUSCODE_BADNOTCONNECTED;
    }
    Session::Pending& pending = session.pending();
    pending = Session::Pending{};
    pending.response = response;
    pending.type = response_type;
    UA_UInt32 request_id = 0;
    // The id is stored before the event loop runs again, so the callback
    // always finds it.
    const UA_StatusCode status = send(service_callback, &pending, &request_id);
    if (status != UA_STATUSCODE_GOOD) {
        pending = Session::Pending{};
        return status;
    }
    pending.request_id = request_id;
    const bool answered = pump_until(client, deadline, [&pending] { return pending.done; });
    pending = Session::Pending{};
    return answered ? UA_STATUSCODE_GOOD : UA_STATUSCODE_BADTIMEOUT;
}

UA_StatusCode call_service(Session& session, const void* request, const UA_DataType* request_type, void* response,
                           const UA_DataType* response_type, Clock::time_point deadline) {
    UA_Client* client = session.client();
    return call_async(session, response, response_type, deadline,
                      [&](UA_ClientAsyncServiceCallback callback, void* userdata, UA_UInt32* id) {
                          return __UA_Client_AsyncService(client, request, request_type, callback, response_type,
                                                          userdata, id);
                      });
}

// --- Session ---

Session::Session(ConnectionSettings settings) : settings_(std::move(settings)) {}

Session::~Session() { discard_client(); }

void Session::discard_client() {
    // The synchronous disconnect inside UA_Client_delete waits in 100 ms
    // turns; closing asynchronously and pumping takes a few ms.
    release_client(true, kCloseWait);
}

void Session::drop_connection() {
    // No goodbye to a server that stopped answering: the socket is shut and
    // the client deleted as soon as the channel is closed (a few ms).
    release_client(false, std::chrono::milliseconds(50));
}

void Session::release_client(bool goodbye, Clock::duration wait) {
    if (client_ == nullptr) {
        return;
    }
    // A late answer must not land in a call that has moved on.
    pending_ = Pending{};
    UA_SecureChannelState channel;
    UA_Client_getState(client_, &channel, nullptr, nullptr);
    if (channel != UA_SECURECHANNELSTATE_CLOSED) {
        if (goodbye) {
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
    if (extension_) {
        extension_->on_client_gone();
    }
    std::lock_guard<std::mutex> lock(stats_mutex_);
    connected_ = false;
}

void Session::enter_backoff(const std::string& message, UA_StatusCode status) {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    backoff_step_s_ = backoff_step_s_ == 0.0 ? kFirstBackoffS : std::min(backoff_step_s_ * 2.0, kLastBackoffS);
    retry_at_ = Clock::now() +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(jittered(backoff_step_s_)));
    backoff_status_ = status;
    last_error_ = message;
    connected_ = false;
}

bool Session::ensure_connected(const std::string& prefix, Clock::time_point deadline) {
    if (client_ != nullptr) {
        // Let the client see what happened since the last call (a closed
        // socket, a late answer) before trusting its state.
        // No idle turn of the event loop first: a peer that went away since
        // the last call shows when the request is sent or answered (a closed
        // channel), and the call then reconnects and retries.
        if (fully_connected(client_)) {
            return false;
        }
        discard_client();
    }
    {
        std::lock_guard<std::mutex> lock(stats_mutex_);
        const auto now = Clock::now();
        if (now < retry_at_) {
            char wait[32];
            std::snprintf(wait, sizeof wait, "%.1f", std::chrono::duration<double>(retry_at_ - now).count());
            throw NetworkError(prefix + "endpoint " + settings_.endpoint + " unavailable: " +
                               UA_StatusCode_name(backoff_status_) + " (next attempt in " + wait + " s)");
        }
    }

    UA_StatusCode status = UA_STATUSCODE_GOOD;
    client_ = make_client(settings_, &log_, &connect_budget_, &status);
    if (client_ == nullptr) {
        const std::string message =
            prefix + "connect failed for endpoint " + settings_.endpoint + ": " + UA_StatusCode_name(status);
        enter_backoff(message, status);
        throw NetworkError(message);
    }
    // The library reconnects by itself while it connects: a secure connect
    // closes its discovery channel and opens the encrypted one, and a server
    // may name another discovery address. A peer that hangs up on every
    // attempt would make that a storm, so the attempts are counted (see
    // count_connect_attempt) and the last one a connect may need ends it.
    connect_budget_ = settings_.mode == UA_MESSAGESECURITYMODE_NONE ? 2 : 3;
    status = UA_Client_connectAsync(client_, settings_.endpoint.c_str());
    if (status == UA_STATUSCODE_GOOD) {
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
        if (!settled) {
            status = UA_STATUSCODE_BADTIMEOUT;
        }
    }
    if (status != UA_STATUSCODE_GOOD) {
        drop_connection();
        const std::string message =
            prefix + "connect failed for endpoint " + settings_.endpoint + ": " + UA_StatusCode_name(status);
        enter_backoff(message, status);
        throw NetworkError(message);
    }

    // From now on reconnects are ours, with backoff: the library would
    // retry at once and forever. (While connecting it must reconnect by
    // itself: a secure connect closes its discovery channel and opens the
    // encrypted one.)
    UA_Client_getConfig(client_)->noReconnect = true;
    ++generation_;
    const bool reconnect = was_connected_;
    was_connected_ = true;
    {
        std::lock_guard<std::mutex> lock(stats_mutex_);
        connected_ = true;
        backoff_step_s_ = 0.0;
        retry_at_ = Clock::time_point{};
    }

    // How many nodes one Read may carry; unknown or unlimited reads as 0.
    max_nodes_per_read_ = 0;
    UA_ReadValueId id;
    UA_ReadValueId_init(&id);
    id.nodeId = UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVERCAPABILITIES_OPERATIONLIMITS_MAXNODESPERREAD);
    id.attributeId = UA_ATTRIBUTEID_VALUE;
    UA_ReadRequest request;
    UA_ReadRequest_init(&request);
    request.nodesToRead = &id;
    request.nodesToReadSize = 1;
    UA_ReadResponse response;
    UA_ReadResponse_init(&response);
    if (call_service(*this, &request, &UA_TYPES[UA_TYPES_READREQUEST], &response, &UA_TYPES[UA_TYPES_READRESPONSE],
                     deadline) == UA_STATUSCODE_GOOD &&
        response.resultsSize == 1 && response.results[0].hasValue &&
        UA_Variant_hasScalarType(&response.results[0].value, &UA_TYPES[UA_TYPES_UINT32])) {
        max_nodes_per_read_ = *static_cast<const UA_UInt32*>(response.results[0].value.data);
    }
    UA_ReadResponse_clear(&response);
    return reconnect;
}

bool Session::connected_now() const { return client_ != nullptr && fully_connected(client_); }

void Session::close() { discard_client(); }

void Session::count_success(bool reconnected) {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    ++reads_;
    if (reconnected) {
        ++reconnects_;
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
    s.mode = mode_name(settings_.mode);
    s.policy = settings_.mode == UA_MESSAGESECURITYMODE_NONE ? "None" : settings_.policy;
    s.username = settings_.username;
    std::lock_guard<std::mutex> lock(stats_mutex_);
    s.reads = reads_;
    s.reconnects = reconnects_;
    s.failures = failures_;
    s.last_error = last_error_;
    const auto now = Clock::now();
    if (now < retry_at_) {
        s.state = "backoff";
        s.retry_in_seconds = std::chrono::duration<double>(retry_at_ - now).count();
    } else {
        s.state = connected_ ? "connected" : "disconnected";
    }
    return s;
}

// --- pool ---

std::shared_ptr<Session> acquire_session(const ConnectionSettings& settings) {
    (void)g_fork_handlers;
    const std::string key = settings.key();
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    auto found = g_pool->sessions.find(key);
    if (found != g_pool->sessions.end()) {
        return found->second;
    }
    auto session = std::make_shared<Session>(settings);
    g_pool->sessions.emplace(key, session);
    return session;
}

std::vector<std::shared_ptr<Session>> all_sessions() {
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    out.reserve(g_pool->sessions.size());
    for (const auto& entry : g_pool->sessions) {
        out.push_back(entry.second);
    }
    return out;
}

std::vector<SessionStats> session_stats() {
    std::vector<SessionStats> out;
    for (const auto& session : all_sessions()) {
        out.push_back(session->stats());
    }
    return out;
}

std::size_t close_all_sessions() {
    std::map<std::string, std::shared_ptr<Session>> taken;
    {
        std::lock_guard<std::mutex> lock(g_pool_mutex);
        taken.swap(g_pool->sessions);
    }
    for (auto& entry : taken) {
        // A call still running on the session finishes first (its deadline
        // bounds the wait).
        std::lock_guard<std::timed_mutex> turn(entry.second->turn());
        entry.second->close();
    }
    return taken.size();
}

}  // namespace norvane::live
