/*
 * Turns a Python payload dict into a checked CommonRequest before any connection is made, and
 * turns OPC UA data values into plain Readings and then into Python dicts. read_common is the
 * entry point: it refuses a "password" key, then reads the endpoint, nodes, value node, timeout,
 * file-held credentials, security settings (converting certificate files to DER) and the running
 * list. Any bad key raises ValueError starting with the caller's prefix. to_reading needs no
 * interpreter lock, usable filters readings by status severity, and reading_dict builds dicts from
 * interned keys cached for the process. Ids from parse_node_ids own memory until clear_node_ids
 * frees them.
 */
#include "live_payload.hpp"

#include <fstream>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "live_certificates.hpp"
#include "number_list_caster.hpp"  // the module's one caster for std::vector<double>

namespace py = pybind11;

namespace norvane::live {

namespace {

// Used when the payload has no "endpoint" key.
const char* const kDefaultEndpoint = "opc.tcp://127.0.0.1:4840/VirtualPhServer";

// The Python type's name, used only in error messages: 5 gives "int", None gives "NoneType".
std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// A str key, or fallback when absent.
std::optional<std::string> str_key(py::dict payload, const char* key, const std::string& prefix) {
    if (!payload.contains(key)) {
        return std::nullopt;
    }
    py::object value = payload[key];
    // A present key holding None or any other non-str raises instead of falling back.
    if (!py::isinstance<py::str>(value)) {
        bad_input(prefix, std::string("\"") + key + "\" must be a str, got " + type_name(value));
    }
    return value.cast<std::string>();
}

// Binary mode returns the bytes unchanged, CR/LF included; a path that cannot be opened raises
// ValueError naming what it was for.
std::string read_file(const std::string& path, const std::string& what, const std::string& prefix) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        bad_input(prefix, "cannot read " + what + " " + path);
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Without "nodes" the two default nodes are used. A dict maps names to ids in its insertion order,
// and a list uses each id text as its own name. That order fixes value_index, which defaults to 0,
// the first node.
std::vector<NodeSpec> read_nodes(py::dict payload, const std::string& prefix) {
    std::vector<NodeSpec> nodes;
    if (!payload.contains("nodes")) {
        nodes.push_back({"pH", "ns=2;s=VirtualPhMeter01.pH"});
        nodes.push_back({"temperature", "ns=2;s=VirtualPhMeter01.temperature"});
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
    // An empty dict or list is refused rather than reading nothing.
    if (nodes.empty()) {
        bad_input(prefix, "\"nodes\" names no node");
    }
    // The views point into nodes' names, which stay put because nodes is not resized in this loop.
    // Names become reading keys, so ["a", "a"] raises "names a twice".
    std::unordered_set<std::string_view> names;
    names.reserve(nodes.size());
    for (const NodeSpec& node : nodes) {
        if (!names.insert(node.name).second) {
            bad_input(prefix, "\"nodes\" names " + node.name + " twice");
        }
    }
    return nodes;
}

// The running list: "values" if it converts as a whole, else "sampleChunk" if
// that does, else empty. Only conversion failures are passed over.
std::vector<double> starting_list(py::dict payload) {
    // "values" is tried before "sampleChunk": with values=["x"] failing to convert and
    // sampleChunk=[1, 2], the result is [1.0, 2.0]. A key that is absent or fails to convert gives
    // way to the next.
    for (const char* key : {"values", "sampleChunk"}) {
        if (!payload.contains(key)) {
            continue;
        }
        try {
            return payload[key].cast<std::vector<double>>();
        } catch (const py::cast_error&) {
        }
    }
    return {};
}

// Fills mode, policy, trust_any and, only for Sign or SignAndEncrypt, the certificate, key and
// trusted certificates as DER plus their paths.
void read_security(py::dict payload, ConnectionSettings& s, const std::string& prefix) {
    const std::string mode = str_key(payload, "securityMode", prefix).value_or("None");
    if (mode == "None") {
        s.mode = UA_MESSAGESECURITYMODE_NONE;
    } else if (mode == "Sign") {
        s.mode = UA_MESSAGESECURITYMODE_SIGN;
    } else if (mode == "SignAndEncrypt") {
        s.mode = UA_MESSAGESECURITYMODE_SIGNANDENCRYPT;
    } else {
        bad_input(prefix, "unknown \"securityMode\" " + mode + " (None, Sign or SignAndEncrypt)");
    }
    const std::string policy = str_key(payload, "securityPolicy", prefix).value_or("Basic256Sha256");
    // The policy name is checked even when mode None will discard it, so a misspelt policy is
    // always refused.
    if (policy != "Basic256Sha256" && policy != "Aes128Sha256RsaOaep" && policy != "Aes256Sha256RsaPss") {
        bad_input(prefix, "unknown \"securityPolicy\" " + policy +
                              " (Basic256Sha256, Aes128Sha256RsaOaep or Aes256Sha256RsaPss)");
    }
    s.policy = s.mode == UA_MESSAGESECURITYMODE_NONE ? "None" : policy;

    const auto certificate = str_key(payload, "certificate", prefix);
    const auto private_key = str_key(payload, "privateKey", prefix);
    // Both keys or neither: a certificate without its private key, or the reverse, raises.
    if (certificate.has_value() != private_key.has_value()) {
        bad_input(prefix, "\"certificate\" and \"privateKey\" go together");
    }
    std::vector<std::string> trusted;
    // The types of trusted paths are checked in every mode, but the files are read only when
    // security is on.
    if (payload.contains("trustedCertificates")) {
        py::object value = payload["trustedCertificates"];
        if (!py::isinstance<py::list>(value) && !py::isinstance<py::tuple>(value)) {
            bad_input(prefix, "\"trustedCertificates\" must be a list of paths, got " + type_name(value));
        }
        for (auto item : value) {
            if (!py::isinstance<py::str>(item)) {
                bad_input(prefix, "\"trustedCertificates\" must be a list of str paths");
            }
            trusted.push_back(item.cast<std::string>());
        }
    }
    s.trust_any = bool_key(payload, "trustAnyServer", false, prefix);
    // With mode None no file is opened, so paths to missing files pass unnoticed.
    if (s.mode == UA_MESSAGESECURITYMODE_NONE) {
        return;  // no certificate takes part
    }
    // to_der reports bad file contents as SettingsError, which is turned into ValueError with the
    // prefix.
    try {
        if (certificate) {
            s.certificate_path = *certificate;
            s.private_key_path = *private_key;
            s.certificate_der = to_der(read_file(*certificate, "certificate", prefix), "certificate", *certificate);
            s.private_key_der = to_der(read_file(*private_key, "private key", prefix), "private key", *private_key);
        }
        // trusted_paths and trusted_der are pushed together, so index i of each describes the same
        // file.
        for (const std::string& path : trusted) {
            s.trusted_paths.push_back(path);
            s.trusted_der.push_back(
                to_der(read_file(path, "trusted certificate", prefix), "trusted certificate", path));
        }
    } catch (const SettingsError& error) {
        bad_input(prefix, error.what());
    }
}

}  // namespace

// Always throws; pybind11 raises py::value_error in Python as ValueError.
void bad_input(const std::string& prefix, const std::string& what) { throw py::value_error(prefix + what); }

bool bool_key(py::dict payload, const char* key, bool fallback, const std::string& prefix) {
    if (!payload.contains(key)) {
        return fallback;
    }
    py::object value = payload[key];
    // Python's True is an int, but 1 is not a bool, so 1 is refused here.
    if (!py::isinstance<py::bool_>(value)) {
        bad_input(prefix, std::string("\"") + key + "\" must be a bool, got " + type_name(value));
    }
    return value.cast<bool>();
}

double number_key(py::dict payload, const char* key, double fallback, const std::string& prefix) {
    if (!payload.contains(key)) {
        return fallback;
    }
    py::object value = payload[key];
    // bool is an int subclass in Python, so it is excluded explicitly: True raises instead of
    // reading as 1.0.
    if (py::isinstance<py::bool_>(value) || !(py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value))) {
        bad_input(prefix, std::string("\"") + key + "\" must be a number, got " + type_name(value));
    }
    return value.cast<double>();
}

CommonRequest read_common(py::dict payload, const std::string& prefix) {
    // Checked first, so a payload with "password" is refused whatever else it holds.
    if (payload.contains("password")) {
        bad_input(prefix,
                  "a \"password\" key is refused: payloads get stored, so give the path of a file "
                  "holding the password as \"passwordFile\"");
    }
    CommonRequest r;
    r.settings.endpoint = str_key(payload, "endpoint", prefix).value_or(kDefaultEndpoint);
    if (r.settings.endpoint.find('\0') != std::string::npos) {
        bad_input(prefix, "\"endpoint\" holds a NUL byte");
    }
    r.nodes = read_nodes(payload, prefix);
    // Matched exactly against the node names. Without "valueNode", value_index stays 0.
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

    if (payload.contains("timeoutMs")) {
        py::object value = payload["timeoutMs"];
        if (py::isinstance<py::bool_>(value) || !py::isinstance<py::int_>(value)) {
            bad_input(prefix, "\"timeoutMs\" must be an int, got " + type_name(value));
        }
        // From 1 ms to one hour, so 0, -5 and 3600001 raise. Without the key the timeout stays at
        // 2000 ms.
        const long long ms = value.cast<long long>();
        if (ms <= 0 || ms > 3600LL * 1000) {
            bad_input(prefix, "\"timeoutMs\" must be from 1 to 3600000");
        }
        r.timeout = std::chrono::milliseconds(ms);
    }

    const auto username = str_key(payload, "username", prefix);
    const auto password_file = str_key(payload, "passwordFile", prefix);
    if (username.has_value() != password_file.has_value()) {
        bad_input(prefix, "\"username\" and \"passwordFile\" go together");
    }
    if (username) {
        // Only the first line of the file counts: "secret\r\n" gives "secret", and an empty file
        // gives an empty password.
        std::string password = read_file(*password_file, "password file", prefix);
        const std::size_t line_end = password.find_first_of("\r\n");
        if (line_end != std::string::npos) {
            password.resize(line_end);
        }
        r.settings.username = *username;
        r.settings.password = password;
    }
    read_security(payload, r.settings, prefix);
    r.starting = starting_list(payload);
    return r;
}

Reading status_reading(UA_StatusCode status) {
    Reading r;
    r.status = status;
    return r;
}

Reading to_reading(const UA_DataValue& dv) {
    Reading r;
    // A DataValue without a status counts as Good.
    r.status = dv.hasStatus ? dv.status : UA_STATUSCODE_GOOD;
    // OPC UA DateTime counts 100 ns ticks from 1601. Subtracting the Unix epoch in ticks and
    // dividing by 1e7 gives Unix seconds: epoch + 15000000 ticks becomes 1.5.
    constexpr double kTicksPerSecond = 1e7;
    if (dv.hasSourceTimestamp) {
        r.source_time = static_cast<double>(dv.sourceTimestamp - UA_DATETIME_UNIX_EPOCH) / kTicksPerSecond;
    }
    if (dv.hasServerTimestamp) {
        r.server_time = static_cast<double>(dv.serverTimestamp - UA_DATETIME_UNIX_EPOCH) / kTicksPerSecond;
    }
    // Arrays, empty variants and missing values keep their status and timestamps but carry no
    // number.
    if (!dv.hasValue || !UA_Variant_isScalar(&dv.value) || dv.value.data == nullptr) {
        return r;
    }
    const void* p = dv.value.data;
    const UA_DataType* t = dv.value.type;
    r.has_number = true;
    if (t == &UA_TYPES[UA_TYPES_DOUBLE]) {
        r.value = *static_cast<const UA_Double*>(p);
    } else if (t == &UA_TYPES[UA_TYPES_FLOAT]) {
        r.value = static_cast<double>(*static_cast<const UA_Float*>(p));
    } else if (t == &UA_TYPES[UA_TYPES_BOOLEAN]) {
        r.value = *static_cast<const UA_Boolean*>(p) ? 1.0 : 0.0;
    } else if (t == &UA_TYPES[UA_TYPES_SBYTE]) {
        r.value = *static_cast<const UA_SByte*>(p);
    } else if (t == &UA_TYPES[UA_TYPES_BYTE]) {
        r.value = *static_cast<const UA_Byte*>(p);
    } else if (t == &UA_TYPES[UA_TYPES_INT16]) {
        r.value = *static_cast<const UA_Int16*>(p);
    } else if (t == &UA_TYPES[UA_TYPES_UINT16]) {
        r.value = *static_cast<const UA_UInt16*>(p);
    } else if (t == &UA_TYPES[UA_TYPES_INT32]) {
        r.value = *static_cast<const UA_Int32*>(p);
    } else if (t == &UA_TYPES[UA_TYPES_UINT32]) {
        r.value = *static_cast<const UA_UInt32*>(p);
    } else if (t == &UA_TYPES[UA_TYPES_INT64]) {
        // 64-bit integers above 2^53 lose low digits in the double.
        r.value = static_cast<double>(*static_cast<const UA_Int64*>(p));
    } else if (t == &UA_TYPES[UA_TYPES_UINT64]) {
        r.value = static_cast<double>(*static_cast<const UA_UInt64*>(p));
    } else {
        // Strings, node ids and other non-numeric scalars are readings without a number, which
        // usable always rejects.
        r.has_number = false;
    }
    return r;
}

bool usable(const Reading& reading, bool accept_uncertain) {
    if (!reading.has_number) {
        return false;
    }
    // The top two bits of a status code are its severity: 0x80000000 >> 30 is 2, so Bad, and
    // 0x40000000 >> 30 is 1, so Uncertain.
    const std::uint32_t severity = reading.status >> 30;  // 0 Good, 1 Uncertain, 2/3 Bad
    return severity == 0 || (severity == 1 && accept_uncertain);
}

namespace {

// The keys and the status names of every reading, made once: a call that
// reads a thousand nodes or delivers a thousand samples builds a dict each,
// and new key strings for each would cost more than the network. Kept for
// the process's life (never released: no destructor runs after the
// interpreter has gone).
struct ReadingKeys {
    PyObject* node = PyUnicode_InternFromString("node");
    PyObject* value = PyUnicode_InternFromString("value");
    PyObject* status = PyUnicode_InternFromString("status");
    PyObject* status_name = PyUnicode_InternFromString("statusName");
    PyObject* source = PyUnicode_InternFromString("sourceTimestamp");
    PyObject* server = PyUnicode_InternFromString("serverTimestamp");
    std::unordered_map<std::uint32_t, PyObject*> names;

    // Called with the interpreter lock held, which also guards the map.
    PyObject* name_of(std::uint32_t code) {
        auto found = names.find(code);
        if (found != names.end()) {
            return found->second;
        }
        // Each distinct code seen is interned once and kept, so the map grows with the set of
        // codes met, not with the number of readings.
        PyObject* name = PyUnicode_InternFromString(UA_StatusCode_name(code));
        if (name == nullptr) {
            throw py::error_already_set();
        }
        names.emplace(code, name);
        return name;
    }
};

ReadingKeys& keys() {
    // Made on first use and never deleted, as the struct's comment requires.
    static ReadingKeys* made = new ReadingKeys;
    return *made;
}

// PyDict_SetItem takes its own reference, so value still releases the one it holds when it goes
// out of scope.
void set(py::dict& d, PyObject* key, py::object value) {
    if (PyDict_SetItem(d.ptr(), key, value.ptr()) != 0) {
        throw py::error_already_set();
    }
}

}  // namespace

// The node key, when given, is set first, so it leads in the dict's order. The status name is
// looked up for the code with its low 16 bits cleared: 0x40000080 shows the name of 0x40000000.
py::dict reading_dict(const Reading& reading, const std::string* node) {
    ReadingKeys& k = keys();
    py::dict d;
    if (node != nullptr) {
        set(d, k.node, py::str(*node));
    }
    set(d, k.value, reading.has_number ? py::object(py::float_(reading.value)) : py::object(py::none()));
    set(d, k.status, py::int_(reading.status));
    // The name of the code without its info bits (Overflow and the like).
    set(d, k.status_name, py::reinterpret_borrow<py::object>(k.name_of(reading.status & 0xffff0000u)));
    set(d, k.source, reading.source_time ? py::object(py::float_(*reading.source_time)) : py::object(py::none()));
    set(d, k.server, reading.server_time ? py::object(py::float_(*reading.server_time)) : py::object(py::none()));
    return d;
}

std::vector<std::optional<UA_NodeId>> parse_node_ids(const std::vector<NodeSpec>& nodes) {
    std::vector<std::optional<UA_NodeId>> ids;
    ids.reserve(nodes.size());
    for (const NodeSpec& node : nodes) {
        UA_NodeId id;
        UA_NodeId_init(&id);
        UA_String text;
        text.length = node.id_text.size();
        // The UA_String borrows node.id_text's bytes without copying; they only need to last
        // through the parse call.
        text.data = reinterpret_cast<UA_Byte*>(const_cast<char*>(node.id_text.data()));
        // A NUL inside the text would be read as part of an identifier by
        // some parsers and cut it short by others: neither is the caller's node.
        if (node.id_text.find('\0') == std::string::npos && UA_NodeId_parse(&id, text) == UA_STATUSCODE_GOOD) {
            // A parsed id may own memory, such as a string identifier's, which clear_node_ids
            // releases; ids always has one entry per node, in node order.
            ids.emplace_back(id);
        } else {
            // Clearing after a failed parse drops anything the parser left in id before the slot
            // is marked empty.
            UA_NodeId_clear(&id);
            ids.emplace_back(std::nullopt);
        }
    }
    return ids;
}

// Frees each parsed id and empties the vector, so a second call finds nothing to free.
void clear_node_ids(std::vector<std::optional<UA_NodeId>>& ids) {
    for (auto& id : ids) {
        if (id) {
            UA_NodeId_clear(&*id);
        }
    }
    ids.clear();
}

}  // namespace norvane::live
