// The security modes and policies of OPC UA as this project names them: one
// table for the live ops' keys, their sessions and the test client.
#pragma once

#include <open62541/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace norvane::opcua {

struct SecurityModeName {
    const char* name;
    UA_MessageSecurityMode mode;
};

struct SecurityPolicyName {
    const char* name;  // as the "securityPolicy" key spells it
    const char* uri;
};

inline constexpr SecurityModeName kSecurityModes[] = {
    {"None", UA_MESSAGESECURITYMODE_NONE},
    {"Sign", UA_MESSAGESECURITYMODE_SIGN},
    {"SignAndEncrypt", UA_MESSAGESECURITYMODE_SIGNANDENCRYPT},
};

// The policies a secure session may use; mode None always uses kNonePolicyUri.
inline constexpr SecurityPolicyName kSecurePolicies[] = {
    {"Basic256Sha256", "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"},
    {"Aes128Sha256RsaOaep", "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep"},
    {"Aes256Sha256RsaPss", "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss"},
};
inline constexpr const char* kNonePolicyUri = "http://opcfoundation.org/UA/SecurityPolicy#None";

// "Invalid" for a mode outside the table.
const char* mode_name(UA_MessageSecurityMode mode);
std::optional<UA_MessageSecurityMode> mode_by_name(std::string_view name);
// The URI of a secure policy's name; null for a name outside the table.
const char* secure_policy_uri(std::string_view name);
// "None, Sign or SignAndEncrypt" and "Basic256Sha256, ... or ...", for messages.
std::string mode_names();
std::string secure_policy_names();

}  // namespace norvane::opcua
