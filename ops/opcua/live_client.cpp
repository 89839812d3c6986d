#include "live_client.hpp"

#include <open62541/client_config_default.h>
#include <open62541/plugin/pki_default.h>

#include <cstring>
#include <vector>

#include "live_certificates.hpp"
#include "quiet_logger.hpp"
#include "security.hpp"

namespace norvane::live {

namespace {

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

UA_StatusCode configure_security(UA_ClientConfig& config, const ConnectionSettings& s) {
    const Credentials credentials = client_credentials(s);
    std::vector<UA_ByteString> trust;
    trust.reserve(s.trusted_der.size());
    for (const std::string& der : s.trusted_der) {
        trust.push_back(view(der));
    }
    config.privateKeyPasswordCallback = refuse_key_password;
    UA_StatusCode status =
        UA_ClientConfig_setDefaultEncryption(&config, view(credentials.certificate_der),
                                             view(credentials.private_key_der), trust.data(), trust.size(), nullptr, 0);
    if (status != UA_STATUSCODE_GOOD) {
        return status;
    }
    if (s.trust_any) {
        if (config.certificateVerification.clear != nullptr) {
            config.certificateVerification.clear(&config.certificateVerification);
        }
        UA_CertificateVerification_AcceptAll(&config.certificateVerification);
    }
    config.securityMode = s.mode;
    UA_String_clear(&config.securityPolicyUri);
    config.securityPolicyUri = UA_STRING_ALLOC(opcua::secure_policy_uri(s.policy));
    // Servers refuse a client whose announced URI differs from its certificate's.
    UA_String_clear(&config.clientDescription.applicationUri);
    config.clientDescription.applicationUri = UA_STRING_ALLOC(credentials.application_uri.c_str());
    return UA_STATUSCODE_GOOD;
}

}  // namespace

int connections_per_connect(const ConnectionSettings& settings) {
    return settings.mode == UA_MESSAGESECURITYMODE_NONE ? 2 : 3;
}

UA_Client* make_client(const ConnectionSettings& s, int* connect_budget, UA_StatusCode* status) {
    UA_ClientConfig config;
    std::memset(&config, 0, sizeof config);
    // Before the defaults: they hand the logger to the event loop and the
    // security policies.
    config.logging = opcua::new_quiet_logger();
    config.clientContext = connect_budget;
    config.stateCallback = count_connect_attempt;
    *status =
        s.mode == UA_MESSAGESECURITYMODE_NONE ? UA_ClientConfig_setDefault(&config) : configure_security(config, s);
    if (*status == UA_STATUSCODE_GOOD && s.username) {
        *status = UA_ClientConfig_setAuthenticationUsername(&config, s.username->c_str(), s.password.c_str());
    }
    config.requestedSessionTimeout = s.session_timeout_ms;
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

}  // namespace norvane::live
