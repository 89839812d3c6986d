/*
 * Validates a live op's payload into request structs before any connection is made. It covers node
 * specs, the value node, the uncertain flag, the running list, endpoint, time-outs, credentials
 * and security files. read_common checks the node keys first, then calls read_connection.
 * read_connection reads the password file and then calls read_security for the certificate files.
 * Rejections go through bad_input with the op's prefix, and a SettingsError from the certificate
 * checks is reported the same way.
 */
#include "live_request.hpp"

#include <string_view>
#include <unordered_set>

#include "live_certificates.hpp"
#include "nul_text.hpp"
#include "security.hpp"
#include "source_defaults.hpp"

namespace py = pybind11;

namespace norvane::live {

namespace {

// Certificates and keys are a few KB, a password a line.
constexpr std::size_t kMaxCertificateBytes = 1 << 20;
// Limit on the size of the password file; only its first line is used.
constexpr std::size_t kMaxPasswordBytes = 64 << 10;

using payload_keys::type_name;

// A file the payload names, read whole, none of it trusted.
std::string read_small_file(const std::string& path, const std::string& what, std::size_t limit,
                            const std::string& prefix) {
    return payload_keys::read_small_file(path, what, limit, prefix, payload_keys::FileWords::plain);
}

// With no "nodes" key the pH and temperature defaults are used. A dict keeps its names, while a
// list or tuple uses each id as its own name, so ["ns=2;s=A"] gives name and id "ns=2;s=A".
std::vector<NodeSpec> node_specs(py::dict payload, const std::string& prefix) {
    std::vector<NodeSpec> nodes;
    if (!payload.contains("nodes")) {
        nodes.push_back({"pH", opcua::kDefaultPhNode});
        nodes.push_back({"temperature", opcua::kDefaultTemperatureNode});
        return nodes;
    }
    py::object value = payload["nodes"];
    if (py::isinstance<py::dict>(value)) {
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            if (!py::isinstance<py::str>(item.first) || !py::isinstance<py::str>(item.second)) {
                bad_input(prefix, "\"nodes\" must map str names to str node ids");
            }
            nodes.push_back({item.first.cast<std::string>(), item.second.cast<std::string>()});
        }
    } else if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        for (auto item : value) {
            if (!py::isinstance<py::str>(item)) {
                bad_input(prefix, "\"nodes\" must list str node ids, got " + type_name(item));
            }
            const std::string text = item.cast<std::string>();
            nodes.push_back({text, text});
        }
    } else {
        bad_input(prefix, "\"nodes\" must be a list of node ids or a dict of name -> node id, got " + type_name(value));
    }
    // An empty dict or list is rejected, and so is a name given twice, as in the list ["a", "a"].
    if (nodes.empty()) {
        bad_input(prefix, "\"nodes\" names no node");
    }
    // The views point into nodes, which does not change while the set is in use.
    std::unordered_set<std::string_view> names;
    names.reserve(nodes.size());
    for (const NodeSpec& node : nodes) {
        if (!names.insert(node.name).second) {
            bad_input(prefix, "\"nodes\" names " + node.name + " twice");
        }
    }
    return nodes;
}

// A missing key gives an empty list; anything other than a list or tuple of str is rejected.
std::vector<std::string> path_list(py::dict payload, const char* key, const std::string& prefix) {
    std::vector<std::string> paths;
    if (!payload.contains(key)) {
        return paths;
    }
    py::object value = payload[key];
    if (!py::isinstance<py::list>(value) && !py::isinstance<py::tuple>(value)) {
        bad_input(prefix, std::string("\"") + key + "\" must be a list of paths, got " + type_name(value));
    }
    for (auto item : value) {
        if (!py::isinstance<py::str>(item)) {
            bad_input(prefix, std::string("\"") + key + "\" must be a list of str paths");
        }
        paths.push_back(item.cast<std::string>());
    }
    return paths;
}

void read_security(py::dict payload, ConnectionSettings& s, const std::string& prefix) {
    // Defaults are mode None and policy Basic256Sha256.
    const std::string mode = str_key(payload, "securityMode", prefix).value_or("None");
    const auto parsed_mode = opcua::mode_by_name(mode);
    if (!parsed_mode) {
        bad_input(prefix, "unknown \"securityMode\" " + mode + " (" + opcua::mode_names() + ")");
    }
    s.mode = *parsed_mode;
    const std::string policy = str_key(payload, "securityPolicy", prefix).value_or("Basic256Sha256");
    // The policy name is checked even when the mode is None and then stored as "None" for that
    // mode, so an unknown policy is reported whatever the mode.
    if (opcua::secure_policy_uri(policy) == nullptr) {
        bad_input(prefix, "unknown \"securityPolicy\" " + policy + " (" + opcua::secure_policy_names() + ")");
    }
    s.policy = s.mode == UA_MESSAGESECURITYMODE_NONE ? "None" : policy;

    const auto certificate = str_key(payload, "certificate", prefix);
    const auto private_key = str_key(payload, "privateKey", prefix);
    // The pairing, the trusted list and trustAnyServer are all read before the early return, so
    // malformed keys are reported in mode None as well.
    if (certificate.has_value() != private_key.has_value()) {
        bad_input(prefix, "\"certificate\" and \"privateKey\" go together");
    }
    const std::vector<std::string> trusted = path_list(payload, "trustedCertificates", prefix);
    s.trust_any = bool_key(payload, "trustAnyServer", false, prefix);
    if (s.mode == UA_MESSAGESECURITYMODE_NONE) {
        return;  // no certificate takes part
    }
    // Files are read only for a secured mode. The certificate comes first, then the key, each
    // converted to DER and checked, then each trusted certificate in payload order.
    try {
        auto read_der = [&prefix](const std::string& path, const std::string& what) {
            return to_der(read_small_file(path, what, kMaxCertificateBytes, prefix), what, path);
        };
        if (certificate) {
            s.certificate_path = *certificate;
            s.private_key_path = *private_key;
            s.certificate_der = read_der(*certificate, "certificate");
            check_certificate(s.certificate_der, "certificate", *certificate);
            s.private_key_der = read_der(*private_key, "private key");
            check_private_key(s.private_key_der, "private key", *private_key);
        }
        for (const std::string& path : trusted) {
            s.trusted_paths.push_back(path);
            s.trusted_der.push_back(read_der(path, "trusted certificate"));
            check_certificate(s.trusted_der.back(), "trusted certificate", path);
        }
    } catch (const SettingsError& error) {
        // A file or certificate problem is reported with the op's prefix like any other bad input.
        bad_input(prefix, error.what());
    }
}

}  // namespace

ConnectionRequest read_connection(py::dict payload, const std::string& prefix, long long default_timeout_ms) {
    // This check comes before any other key is read.
    if (payload.contains("password")) {
        bad_input(prefix,
                  "a \"password\" key is refused: payloads get stored, so give the path of a file "
                  "holding the password as \"passwordFile\"");
    }
    ConnectionRequest r;
    r.settings.endpoint = str_key(payload, "endpoint", prefix).value_or(opcua::kDefaultEndpoint);
    // A NUL byte would cut the endpoint short once it is passed on as a C string.
    if (has_nul(r.settings.endpoint)) {
        bad_input(prefix, "\"endpoint\" holds a NUL byte");
    }
    // The time-out runs from 1 ms to one hour. The session time-out runs from 1 s to one day, with
    // a default of 60 s.
    r.timeout = std::chrono::milliseconds(int_key(payload, "timeoutMs", default_timeout_ms, 1, 3600LL * 1000, prefix));
    r.settings.session_timeout_ms =
        static_cast<std::uint32_t>(int_key(payload, "sessionTimeoutMs", 60000, 1000, 24LL * 3600 * 1000, prefix));

    const auto username = str_key(payload, "username", prefix);
    const auto password_file = str_key(payload, "passwordFile", prefix);
    // A username without a password file, or a password file without a username, is rejected.
    if (username.has_value() != password_file.has_value()) {
        bad_input(prefix, "\"username\" and \"passwordFile\" go together");
    }
    if (username) {
        std::string password = read_small_file(*password_file, "password file", kMaxPasswordBytes, prefix);
        // Only the first line counts: a file holding "secret\r\n" gives "secret", and an empty
        // file gives an empty password.
        const std::size_t line_end = password.find_first_of("\r\n");
        if (line_end != std::string::npos) {
            password.resize(line_end);
        }
        r.settings.username = *username;
        r.settings.password = password;
    }
    read_security(payload, r.settings, prefix);
    return r;
}

CommonRequest read_common(py::dict payload, const std::string& prefix, long long default_timeout_ms) {
    // The node keys first: they are cheaper to check than the files the
    // connection keys name.
    CommonRequest r;
    r.nodes = node_specs(payload, prefix);
    // valueNode picks a node by name; without it value_index stays 0, the first node.
    if (const auto value_node = str_key(payload, "valueNode", prefix)) {
        bool found = false;
        for (std::size_t i = 0; i < r.nodes.size(); ++i) {
            if (r.nodes[i].name == *value_node) {
                r.value_index = i;
                found = true;
                break;
            }
        }
        if (!found) {
            bad_input(prefix, "\"valueNode\" " + *value_node + " names none of the nodes");
        }
    }
    r.accept_uncertain = bool_key(payload, "acceptUncertain", false, prefix);
    // read_connection runs after the node checks, so a payload with bad nodes fails before any
    // file is read.
    ConnectionRequest connection = read_connection(payload, prefix, default_timeout_ms);
    r.settings = std::move(connection.settings);
    r.timeout = connection.timeout;
    r.starting = opcua::running_list(payload);
    return r;
}

}  // namespace norvane::live
