#include "live_certificates.hpp"

#include <open62541/plugin/create_certificate.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#include "quiet_logger.hpp"

namespace norvane::live {

namespace {

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// A DER length at data[pos]; advances pos past it. Returns false when it
// runs off the end or is longer than this reader needs.
bool der_length(const std::string& data, std::size_t& pos, std::size_t& length) {
    if (pos >= data.size()) {
        return false;
    }
    const auto first = static_cast<unsigned char>(data[pos++]);
    if (first < 0x80) {
        length = first;
        return true;
    }
    const std::size_t count = first & 0x7f;
    if (count == 0 || count > 4 || pos + count > data.size()) {
        return false;
    }
    length = 0;
    for (std::size_t i = 0; i < count; ++i) {
        length = (length << 8) | static_cast<unsigned char>(data[pos++]);
    }
    return true;
}

// Made once per process, kept for its life. Making it takes a while (an RSA
// key), so a fork may well happen while another thread holds the mutex: the
// child gets a fresh one, and makes its own certificate if the parent had
// none yet. Never destroyed, like the pool.
// True when data is one DER SEQUENCE spanning all of it whose first element
// has the given tag: the outline of a certificate or a key, enough to tell
// one from an empty, truncated or unrelated file.
bool one_sequence_starting_with(const std::string& data, char tag) {
    std::size_t pos = 1;
    std::size_t length = 0;
    return data.size() > 2 && data[0] == 0x30 && der_length(data, pos, length) && pos + length == data.size() &&
           pos < data.size() && data[pos] == tag;
}

std::mutex* g_made_mutex = new std::mutex;
Credentials* g_made = nullptr;

void after_fork_in_child() { g_made_mutex = new std::mutex; }

const int g_fork_handler = pthread_atfork(nullptr, nullptr, after_fork_in_child);

Credentials make_credentials() {
    char host[256] = "localhost";
    gethostname(host, sizeof host - 1);
    const std::string uri = std::string("urn:norvane:gantree-live:") + host;
    UA_String subject[] = {UA_STRING_STATIC("C=DE"), UA_STRING_STATIC("O=norvane"),
                           UA_STRING_STATIC("CN=norvane live client")};
    const std::string uri_entry = "URI:" + uri;
    // The host's own name beside localhost: servers that check the client's
    // host against its certificate find it either way.
    const std::string host_entry = std::string("DNS:") + host;
    UA_String alt[] = {UA_STRING(const_cast<char*>(uri_entry.c_str())), UA_STRING_STATIC("DNS:localhost"),
                       UA_STRING(const_cast<char*>(host_entry.c_str()))};
    UA_ByteString key = UA_BYTESTRING_NULL;
    UA_ByteString cert = UA_BYTESTRING_NULL;
    // RSA 2048 (the library's default of 4096 takes seconds to make and
    // slows every handshake), valid for a year.
    UA_UInt16 key_bits = 2048;
    UA_KeyValuePair param;
    param.key = UA_QUALIFIEDNAME(0, const_cast<char*>("key-size-bits"));
    UA_Variant_setScalar(&param.value, &key_bits, &UA_TYPES[UA_TYPES_UINT16]);
    UA_KeyValueMap params = {1, &param};
    UA_Logger* logger = opcua::new_quiet_logger();
    const UA_StatusCode status =
        logger == nullptr
            ? UA_STATUSCODE_BADOUTOFMEMORY
            : UA_CreateCertificate(logger, subject, 3, alt, 3, UA_CERTIFICATEFORMAT_DER, &params, &key, &cert);
    if (logger != nullptr && logger->clear != nullptr) {
        logger->clear(logger);
    }
    if (status != UA_STATUSCODE_GOOD) {
        UA_ByteString_clear(&key);
        UA_ByteString_clear(&cert);
        throw NetworkError(std::string("cannot make a client certificate: ") + UA_StatusCode_name(status));
    }
    Credentials made;
    made.certificate_der.assign(reinterpret_cast<const char*>(cert.data), cert.length);
    made.private_key_der.assign(reinterpret_cast<const char*>(key.data), key.length);
    made.application_uri = uri;
    UA_ByteString_clear(&key);
    UA_ByteString_clear(&cert);
    return made;
}

}  // namespace

std::string to_der(const std::string& content, const std::string& what, const std::string& path) {
    const std::size_t begin = content.find("-----BEGIN");
    if (begin == std::string::npos) {
        return content;
    }
    const std::size_t body = content.find('\n', begin);
    const std::size_t end = content.find("-----END", begin);
    if (body == std::string::npos || end == std::string::npos || end < body) {
        throw SettingsError(what + " " + path + " is not a readable PEM file");
    }
    std::string der;
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = body; i < end; ++i) {
        const char c = content[i];
        if (c == '=' || c == '\n' || c == '\r' || c == ' ' || c == '\t') {
            continue;
        }
        const int v = base64_value(c);
        if (v < 0) {
            // Headers such as "Proc-Type:" belong to encrypted keys.
            throw SettingsError(what + " " + path + " is not a readable PEM file (an encrypted key is not supported)");
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            der.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    if (der.empty()) {
        throw SettingsError(what + " " + path + " is not a readable PEM file");
    }
    return der;
}

std::string certificate_uri(const std::string& der) {
    // The subjectAltName extension: OID 2.5.29.17, then an optional critical
    // flag, then an OCTET STRING holding a SEQUENCE of GeneralNames, where a
    // URI is the implicitly tagged [6].
    static const char kOid[] = {0x06, 0x03, 0x55, 0x1d, 0x11};
    const std::size_t at = der.find(std::string(kOid, sizeof kOid));
    if (at == std::string::npos) {
        return "";
    }
    std::size_t pos = at + sizeof kOid;
    std::size_t length = 0;
    if (pos < der.size() && der[pos] == 0x01) {  // BOOLEAN critical
        ++pos;
        if (!der_length(der, pos, length)) {
            return "";
        }
        pos += length;
    }
    if (pos >= der.size() || der[pos] != 0x04) {
        return "";
    }
    ++pos;
    if (!der_length(der, pos, length) || pos >= der.size() || der[pos] != 0x30) {
        return "";
    }
    ++pos;
    std::size_t names_length = 0;
    if (!der_length(der, pos, names_length)) {
        return "";
    }
    const std::size_t names_end = std::min(der.size(), pos + names_length);
    while (pos < names_end) {
        const auto tag = static_cast<unsigned char>(der[pos++]);
        if (!der_length(der, pos, length) || pos + length > names_end) {
            return "";
        }
        if (tag == 0x86) {
            return der.substr(pos, length);
        }
        pos += length;
    }
    return "";
}

void check_certificate(const std::string& der, const std::string& what, const std::string& path) {
    // A certificate's first element, the signed part, is a SEQUENCE.
    if (!one_sequence_starting_with(der, 0x30)) {
        throw SettingsError(what + " " + path + (der.empty() ? " is empty" : " is not a certificate"));
    }
}

void check_private_key(const std::string& der, const std::string& what, const std::string& path) {
    // An RSA or PKCS#8 key starts with its version, an INTEGER; an encrypted
    // key (which would need a password) does not.
    if (!one_sequence_starting_with(der, 0x02)) {
        throw SettingsError(what + " " + path + (der.empty() ? " is empty" : " is not a private key"));
    }
}

Credentials client_credentials(const ConnectionSettings& settings) {
    if (!settings.certificate_der.empty()) {
        Credentials given;
        given.certificate_der = settings.certificate_der;
        given.private_key_der = settings.private_key_der;
        given.application_uri = certificate_uri(settings.certificate_der);
        return given;
    }
    (void)g_fork_handler;
    std::lock_guard<std::mutex> lock(*g_made_mutex);
    if (g_made == nullptr) {
        g_made = new Credentials(make_credentials());
    }
    return *g_made;
}

}  // namespace norvane::live
