#include "mqtt_payload.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdio>

namespace py = pybind11;

namespace norvane::mqtt {

namespace {

// "mqtt://host:port" or "mqtts://host:port" into the library's URI.
void parse_broker(const std::string& text, Settings& s, const std::string& prefix) {
    std::string rest;
    if (text.rfind("mqtt://", 0) == 0) {
        rest = text.substr(7);
    } else if (text.rfind("mqtts://", 0) == 0) {
        rest = text.substr(8);
        s.tls = true;
    } else {
        bad_input(prefix, "\"broker\" must start with mqtt:// or mqtts://, got " + text);
    }
    if (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    std::string host = rest;
    long port = s.tls ? 8883 : 1883;
    // A colon counts as the port separator only when it comes after the last ']', since colons
    // inside brackets belong to an IPv6 literal. "[::1]:1884" gives host "[::1]" and port 1884,
    // while "[::1]" alone keeps the default port.
    const std::size_t colon = rest.rfind(':');
    const std::size_t bracket = rest.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        host = rest.substr(0, colon);
        const std::string digits = rest.substr(colon + 1);
        // At most five digits are allowed, checked before stol, so stol can neither throw nor
        // overflow here; "99999" passes this test and is stopped by the range check below.
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
            bad_input(prefix, "\"broker\" has no valid port: " + text);
        }
        port = std::stol(digits);
        if (port < 1 || port > 65535) {
            bad_input(prefix, "\"broker\" port " + digits + " is out of range (1-65535)");
        }
    }
    if (host.empty() || host.find_first_of("/?#@ \t\r\n") != std::string::npos ||
        host.find('\0') != std::string::npos) {
        bad_input(prefix, "\"broker\" has no valid host: " + text);
    }
    s.uri = std::string(s.tls ? "ssl://" : "tcp://") + host + ":" + std::to_string(port);
}

// An absent key returns an empty string, which every caller treats as "not given"; a key that is
// present must hold a non-empty path without NUL.
std::string path_key(py::dict payload, const char* key, const std::string& prefix) {
    const auto value = str_key(payload, key, prefix);
    if (!value) {
        return {};
    }
    if (value->empty() || value->find('\0') != std::string::npos) {
        bad_input(prefix, std::string("\"") + key + "\" must be a path");
    }
    read_small_file(*value, key, prefix);  // readable now, or the caller hears it now
    return *value;
}

}  // namespace

std::string host_name() {
    char name[256] = {};
    // The buffer starts zeroed and one byte is held back from gethostname, so the name stays
    // NUL-terminated even if it is cut short. A failure or an empty name falls back to "host".
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "host";
    }
    std::string out;
    // Every character other than a letter, a digit or '-' becomes '-', so "plc.local" becomes
    // "plc-local".
    for (const char* p = name; *p != '\0'; ++p) {
        const char ch = *p;
        out += (std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '-') ? ch : '-';
    }
    return out;
}

std::string short_hash(const std::string& text) {
    // 64-bit FNV-1a over the bytes, printed as 16 hex digits and cut to the first 10. The same
    // text gives the same id in every process and on every restart.
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (const unsigned char ch : text) {
        h = (h ^ ch) * 1099511628211ull;
    }
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return std::string(out, 10);
}

std::chrono::milliseconds read_timeout(py::dict payload, const std::string& prefix) {
    // Absent means 2000 ms; the allowed range is 1 ms to one hour, and the fraction is cut off, so
    // 2.7 becomes 2 ms.
    const double ms = number_key(payload, "timeoutMs", 2000.0, 1.0, 3'600'000.0, prefix);
    return std::chrono::milliseconds(static_cast<long long>(ms));
}

Settings read_settings(py::dict payload, const std::string& prefix, bool subscriber) {
    // Refused before anything else is read, so a payload carrying a password fails even if its
    // other keys are wrong.
    if (payload.contains("password")) {
        bad_input(prefix,
                  "a \"password\" key is refused: payloads get stored, so give the path of a file "
                  "holding the password as \"passwordFile\"");
    }
    Settings s;
    s.subscriber = subscriber;
    s.broker = str_key(payload, "broker", prefix).value_or("mqtt://127.0.0.1:1883");
    parse_broker(s.broker, s, prefix);

    const std::string version = str_key(payload, "mqttVersion", prefix).value_or("3.1.1");
    // "3.1.1" is stored as protocol level 4, and "5" or "5.0" as level 5.
    if (version == "3.1.1") {
        s.version = 4;
    } else if (version == "5" || version == "5.0") {
        s.version = 5;
    } else {
        bad_input(prefix, "\"mqttVersion\" must be \"3.1.1\" or \"5\", got " + version);
    }

    s.username = str_key(payload, "username", prefix);
    if (s.username && (s.username->empty() || s.username->find('\0') != std::string::npos)) {
        bad_input(prefix, "\"username\" must be a non-empty str without NUL");
    }
    const std::string password_file = path_key(payload, "passwordFile", prefix);
    if (!password_file.empty()) {
        if (!s.username) {
            bad_input(prefix, "\"passwordFile\" needs a \"username\"");
        }
        // Capped at 64 KiB, smaller than the 1 MiB default that path_key used for its check.
        s.password = read_small_file(password_file, "passwordFile", prefix, 64 * 1024);
        // One line, as editors and `echo` write it.
        if (!s.password.empty() && s.password.back() == '\n') {
            s.password.pop_back();
        }
        // Runs after the '\n' removal, so "secret\r\n" becomes "secret". Only one line ending is
        // removed, so "secret\n\n" keeps one '\n'.
        if (!s.password.empty() && s.password.back() == '\r') {
            s.password.pop_back();
        }
        if (s.password.find('\0') != std::string::npos) {
            bad_input(prefix, "\"passwordFile\" " + password_file + " holds a NUL byte");
        }
    }
    s.ca_file = path_key(payload, "caFile", prefix);
    s.certificate = path_key(payload, "certificate", prefix);
    s.private_key = path_key(payload, "privateKey", prefix);
    // A client certificate needs its key and the other way round; a CA file alone is allowed.
    if (s.certificate.empty() != s.private_key.empty()) {
        bad_input(prefix, "\"certificate\" and \"privateKey\" go together");
    }
    if (!s.tls && (!s.ca_file.empty() || !s.certificate.empty())) {
        bad_input(prefix, "\"caFile\", \"certificate\" and \"privateKey\" need an mqtts:// broker");
    }

    if (const auto id = str_key(payload, "clientId", prefix)) {
        // 65535 is the longest string MQTT's two-byte length prefix can carry.
        if (id->empty() || id->size() > 65535 || id->find('\0') != std::string::npos) {
            bad_input(prefix, "\"clientId\" must be a non-empty str without NUL");
        }
        s.client_id = *id;
    }
    return s;
}

}  // namespace norvane::mqtt
