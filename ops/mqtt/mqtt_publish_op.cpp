// "mqtt_publish": this run's readings to an MQTT broker, as JSON or as a
// Sparkplug B edge node's data.
#include <pybind11/pybind11.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "mqtt_connection.hpp"
#include "mqtt_ops.hpp"
#include "mqtt_payload.hpp"
#include "reading_keys.hpp"
#include "sparkplug.hpp"
#include "sparkplug_node.hpp"

namespace py = pybind11;

namespace norvane::mqtt {

namespace {

// The start of every error message from this op.
const std::string kPrefix = "mqtt_publish_op: ";

// One reading after validation, held in plain C++ types so it can be encoded after the GIL is
// released; an empty optional is written as JSON null.
struct Reading {
    std::string name;
    std::optional<double> value;
    long long status = 0;
    std::string status_name;
    std::optional<double> source_time;
    std::optional<double> server_time;
};

// A missing key or None gives nullopt. A bool is refused even though Python counts it as an int.
std::optional<double> optional_number(py::handle d, PyObject* key, const std::string& name) {
    PyObject* v = dict_value(d, key);
    if (v == nullptr || v == Py_None) {
        return std::nullopt;
    }
    if (PyBool_Check(v) || !(PyLong_Check(v) || PyFloat_Check(v))) {
        bad_input(kPrefix, "reading " + name + " \"" + PyUnicode_AsUTF8(key) + "\" must be a number or None");
    }
    // A Python int too large for a double, such as 10**400, sets an OverflowError. That error is
    // cleared and reported as out of range.
    const double x = PyFloat_AsDouble(v);
    if (PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        bad_input(kPrefix, "reading " + name + " \"" + PyUnicode_AsUTF8(key) + "\" is out of range");
    }
    return x;
}

Reading to_reading(std::string name, py::handle item) {
    if (!PyDict_Check(item.ptr())) {
        bad_input(kPrefix, "reading " + name + " must be a dict");
    }
    const ReadingKeys& k = reading_keys();
    Reading r;
    r.value = optional_number(item, k.value, name);
    // An absent status leaves 0, which the default below names "Good".
    if (PyObject* s = dict_value(item, k.status)) {
        if (PyBool_Check(s) || !PyLong_Check(s)) {
            bad_input(kPrefix, "reading " + name + " \"status\" must be an int");
        }
        int overflow = 0;
        r.status = PyLong_AsLongLongAndOverflow(s, &overflow);
        // Overflow or any value outside 0..0xffffffff is refused, so the later cast to
        // std::uint32_t cannot wrap.
        if (overflow != 0 || r.status < 0 || r.status > 0xffffffffLL) {
            bad_input(kPrefix, "reading " + name + " \"status\" must be a 32-bit status code");
        }
    }
    PyObject* status_name = dict_value(item, k.status_name);
    if (status_name != nullptr && status_name != Py_None) {
        if (!PyUnicode_Check(status_name)) {
            bad_input(kPrefix, "reading " + name + " \"statusName\" must be a str");
        }
        r.status_name = py::handle(status_name).cast<std::string>();
    } else {
        // The top two bits decide the default name: both clear gives "Good", bit 31 set gives
        // "Bad", and otherwise "Uncertain". For example, 0x40000000 is "Uncertain", and 0xC0000000
        // is "Bad" because bit 31 wins.
        r.status_name = (r.status & 0xc0000000LL) == 0 ? "Good" : (r.status & 0x80000000LL) ? "Bad" : "Uncertain";
    }
    r.source_time = optional_number(item, k.source, name);
    r.server_time = optional_number(item, k.server, name);
    r.name = std::move(name);
    return r;
}

// This run's readings: the subscription's samples, else the read's readings.
std::vector<Reading> read_readings(py::dict payload) {
    std::vector<Reading> out;
    // "opcua_samples" takes precedence. When it is present, "opcua_readings" is ignored, and when
    // neither key exists the list is empty.
    if (payload.contains("opcua_samples")) {
        py::object samples = payload["opcua_samples"];
        if (!py::isinstance<py::list>(samples)) {
            bad_input(kPrefix, "\"opcua_samples\" must be a list");
        }
        out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(samples.ptr())));
        for (auto item : samples) {
            // A sample is named by its own "node" entry, whereas a reading in "opcua_readings" is
            // named by its dict key.
            PyObject* node = PyDict_Check(item.ptr()) ? dict_value(item, reading_keys().node) : nullptr;
            if (node == nullptr || !PyUnicode_Check(node)) {
                bad_input(kPrefix, "each of \"opcua_samples\" must be a dict with a str \"node\"");
            }
            out.push_back(to_reading(py::handle(node).cast<std::string>(), item));
        }
    } else if (payload.contains("opcua_readings")) {
        py::object readings = payload["opcua_readings"];
        if (!py::isinstance<py::dict>(readings)) {
            bad_input(kPrefix, "\"opcua_readings\" must be a dict of name -> reading");
        }
        out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(readings.ptr())));
        for (auto item : readings.cast<py::dict>()) {
            if (!py::isinstance<py::str>(item.first)) {
                bad_input(kPrefix, "\"opcua_readings\" must be keyed by str names");
            }
            out.push_back(to_reading(item.first.cast<std::string>(), item.second));
        }
    }
    return out;
}

// Appends "mean" and "standardError" as Good readings stamped with the current time, in seconds
// since the epoch; a key that is missing or None is skipped.
void add_stats(py::dict payload, std::vector<Reading>& readings) {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (const char* key : {"mean", "standardError"}) {
        if (!payload.contains(key) || payload[key].is_none()) {
            continue;
        }
        Reading r;
        r.name = key;
        // The bounds are the largest finite doubles, so any number passes.
        r.value = number_key(payload, key, 0.0, -1.7976931348623157e308, 1.7976931348623157e308, kPrefix);
        r.status_name = "Good";
        r.source_time = now;
        r.server_time = now;
        readings.push_back(std::move(r));
    }
}

// Escapes quotes, backslashes and control bytes. Other bytes, including UTF-8 sequences, are
// copied unchanged, so valid UTF-8 in gives valid JSON text out.
void append_json_string(std::string& out, const std::string& text) {
    out += '"';
    for (const unsigned char ch : text) {
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (ch < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", ch);
                    out += buf;
                } else {
                    out += static_cast<char>(ch);
                }
        }
    }
    out += '"';
}

void append_json_number(std::string& out, const std::optional<double>& value) {
    if (!value || !std::isfinite(*value)) {
        out += "null";  // JSON has no NaN or infinity
        return;
    }
    // The shortest text that reads back as the same double, as Python's
    // json writes it.
    char buf[32];
    // to_chars without a format gives the shortest round-trip text, so 0.1 is written as "0.1" and
    // not as "0.10000000000000001".
    const auto end = std::to_chars(buf, buf + sizeof buf, *value).ptr;
    out.append(buf, end);
}

// The name field is written only for json-batch, where one message carries many readings. For
// example:
// {"value":1.5,"status":0,"statusName":"Good","sourceTimestamp":null,"serverTimestamp":null}.
std::string reading_json(const Reading& r, bool with_name) {
    std::string out = "{";
    if (with_name) {
        out += "\"name\":";
        append_json_string(out, r.name);
        out += ',';
    }
    out += "\"value\":";
    append_json_number(out, r.value);
    out += ",\"status\":" + std::to_string(r.status) + ",\"statusName\":";
    append_json_string(out, r.status_name);
    out += ",\"sourceTimestamp\":";
    append_json_number(out, r.source_time);
    out += ",\"serverTimestamp\":";
    append_json_number(out, r.server_time);
    out += '}';
    return out;
}

// Text that fills a {key} placeholder in the topic. A str is used as it is, an int is rendered
// through str(), and a bool is refused.
std::string field_text(py::dict payload, const char* key) {
    if (!payload.contains(key)) {
        bad_input(kPrefix, std::string("\"topic\" names {") + key + "} but the payload has no \"" + key + "\"");
    }
    py::object v = payload[key];
    if (py::isinstance<py::str>(v)) {
        return v.cast<std::string>();
    }
    if (py::isinstance<py::int_>(v) && !py::isinstance<py::bool_>(v)) {
        return py::str(v).cast<std::string>();
    }
    bad_input(kPrefix, std::string("\"") + key + "\" must be a str or an int to fill the topic");
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // scanned again. Replacing "{name}" with "x{name}" in "a/{name}" gives "a/x{name}" once rather
    // than looping.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Copies the connection's PublishStatus counts into "mqtt_status" on the payload.
void write_status(py::dict payload, const PublishStatus& status) {
    py::dict out;
    out["accepted"] = status.accepted;
    out["pending"] = status.pending;
    out["spooled"] = status.spooled;
    out["dropped"] = status.dropped;
    out["connected"] = status.connected;
    payload["mqtt_status"] = out;
}

void check_topic(const std::string& topic) {
    // Publish topics must not contain filter wildcards. The 65535 limit is MQTT's longest string.
    if (topic.empty() || topic.size() > 65535 || topic.find_first_of("+#") != std::string::npos ||
        topic.find('\0') != std::string::npos) {
        bad_input(kPrefix, "a publish topic must be non-empty, without wildcards (+ #) or NUL: " + topic);
    }
}

// "spoolDir": made when missing, and it must be a writable folder.
void read_spool_dir(py::dict payload, Settings& settings) {
    // An absent "spoolDir" leaves spool_dir empty, which later selects the per-process client id.
    const auto spool = str_key(payload, "spoolDir", kPrefix);
    if (!spool) {
        return;
    }
    if (spool->empty() || spool->find('\0') != std::string::npos) {
        bad_input(kPrefix, "\"spoolDir\" must be a folder path");
    }
    ::mkdir(spool->c_str(), 0700);  // made on first use; checked just below
    struct stat st {};
    if (::stat(spool->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(spool->c_str(), W_OK) != 0) {
        bad_input(kPrefix, "\"spoolDir\" " + *spool + " is not a writable folder");
    }
    settings.spool_dir = *spool;
}

// The op's own file in the spool folder, beside the client library's store:
// one per broker and client id, like the library's.
void name_spool_file(Settings& settings) {
    // Must run after client_id is final, because the file name hashes the URI together with the
    // client id. The '\x1f' separator keeps "ab" + "c" apart from "a" + "bc".
    if (!settings.spool_dir.empty()) {
        settings.spool_file =
            settings.spool_dir + "/norvane-" + short_hash(settings.uri + '\x1f' + settings.client_id) + ".spool";
    }
}

// A required Sparkplug id; a missing or invalid value ends the call with an error naming the key.
std::string sparkplug_id(py::dict payload, const char* key) {
    const auto id = str_key(payload, key, kPrefix);
    if (!id) {
        bad_input(kPrefix, std::string("\"format\": \"sparkplug\" needs \"") + key + "\"");
    }
    if (!sparkplug::valid_id(*id)) {
        bad_input(kPrefix, std::string("\"") + key + "\" must be non-empty UTF-8 without '+', '/' or '#': " + *id);
    }
    return *id;
}

// The Sparkplug path. It takes the same spool, client id and readings steps as the JSON path, but
// the topics are derived from the group and edge node ids instead of a payload "topic".
void sparkplug_publish(py::dict payload, Settings& settings, std::chrono::milliseconds timeout, int qos) {
    settings.sparkplug = true;
    settings.group_id = sparkplug_id(payload, "groupId");
    settings.edge_node_id = sparkplug_id(payload, "edgeNodeId");
    const std::string device = sparkplug_id(payload, "deviceId");
    if (payload.contains("primaryHostId")) {
        settings.primary_host_id = sparkplug_id(payload, "primaryHostId");
    }
    if (payload.contains("topic")) {
        bad_input(kPrefix, "\"topic\" does not go with \"format\": \"sparkplug\": the convention names the topics");
    }
    if (bool_key(payload, "retain", false, kPrefix)) {
        bad_input(kPrefix,
                  "\"retain\": True does not go with \"format\": \"sparkplug\": its messages are never retained");
    }
    read_spool_dir(payload, settings);
    settings.max_spool_bytes =
        static_cast<std::uint64_t>(int_key(payload, "maxSpoolBytes", 100LL * 1024 * 1024, 1024, 1LL << 40, kPrefix));
    // The NCMD topic of this edge node, and the STATE topic of the primary host when one is named,
    // become the connection's subscriptions.
    settings.topics.push_back(std::string(sparkplug::kNamespace) + '/' + settings.group_id + "/NCMD/" +
                              settings.edge_node_id);
    if (!settings.primary_host_id.empty()) {
        settings.topics.push_back(std::string(sparkplug::kNamespace) + "/STATE/" + settings.primary_host_id);
    }
    // The connection's own qos is fixed at 1, while the payload's "qos" is passed separately to
    // publish_sparkplug for the data messages.
    settings.qos = 1;
    if (settings.client_id.empty()) {
        // One connection per edge node: a second process for the same node
        // takes over from the first instead of running beside it.
        settings.client_id =
            "norvane-" + host_name() + "-n" + short_hash(settings.group_id + '/' + settings.edge_node_id);
    }
    name_spool_file(settings);
    std::vector<Reading> readings = read_readings(payload);
    if (bool_key(payload, "publishStats", false, kPrefix)) {
        add_stats(payload, readings);
    }
    std::vector<NodeReading> node_readings;
    node_readings.reserve(readings.size());
    // A status has already been checked to fit in 32 bits, and the name is moved out because
    // readings is not used after this loop.
    for (Reading& r : readings) {
        node_readings.push_back({std::move(r.name), r.value, static_cast<std::uint32_t>(r.status), r.source_time});
    }
    PublishStatus status;
    {
        py::gil_scoped_release release;
        // The deadline starts after the GIL is released, so one timeout covers both getting the
        // pooled connection and publishing. No Python object is touched inside this block.
        const auto deadline = Clock::now() + timeout;
        auto connection = connection_for(settings);
        status = publish_sparkplug(*connection, device, node_readings, qos, deadline);
    }
    write_status(payload, status);
}

}  // namespace

// Reads and checks every key, builds all messages while holding the GIL, then connects and
// publishes without it and writes "mqtt_status". An invalid key stops the call before any
// connection is made.
void mqtt_publish_op(pipeline::Data& data) {
    py::dict payload = data.payload;
    Settings settings = read_settings(payload, kPrefix, false);
    const auto timeout = read_timeout(payload, kPrefix);
    // Only QoS 0 and 1 are accepted.
    const int qos = static_cast<int>(int_key(payload, "qos", 1, 0, 1, kPrefix));
    const bool retain = bool_key(payload, "retain", false, kPrefix);
    const std::string format = str_key(payload, "format", kPrefix).value_or("json");
    // The format is checked before branching, so the Sparkplug path also sees a bad value rejected
    // here.
    if (format != "json" && format != "json-batch" && format != "sparkplug") {
        bad_input(kPrefix, "\"format\" must be \"json\", \"json-batch\" or \"sparkplug\", got " + format);
    }
    if (format == "sparkplug") {
        sparkplug_publish(payload, settings, timeout, qos);
        return;
    }
    const bool batch = format == "json-batch";
    // The default topic is "norvane/readings" for a batch and "norvane/{name}" per reading.
    std::string topic_template =
        str_key(payload, "topic", kPrefix).value_or(batch ? "norvane/readings" : "norvane/{name}");
    if (batch && topic_template.find("{name}") != std::string::npos) {
        bad_input(kPrefix, "a \"json-batch\" topic cannot name {name}: one message carries every reading");
    }
    // {fifoId} and {run_id} are filled once for every message, while {name} stays in the template
    // until each reading fills it in.
    if (topic_template.find("{fifoId}") != std::string::npos) {
        replace_all(topic_template, "{fifoId}", field_text(payload, "fifoId"));
    }
    if (topic_template.find("{run_id}") != std::string::npos) {
        replace_all(topic_template, "{run_id}", field_text(payload, "run_id"));
    }
    // This check also catches a '+' or '#' that arrived through fifoId or run_id.
    check_topic(topic_template);  // {name} itself holds no wildcard

    read_spool_dir(payload, settings);
    settings.max_spool_bytes =
        static_cast<std::uint64_t>(int_key(payload, "maxSpoolBytes", 100LL * 1024 * 1024, 1024, 1LL << 40, kPrefix));
    if (settings.client_id.empty()) {
        // Stable across restarts with a spool, so the next process takes over
        // its messages; otherwise one per process and connection settings, so
        // that no two connections evict each other from the broker (a second
        // connection with the same id makes the broker close the first).
        std::string id;
        if (settings.spool_dir.empty()) {
            // A copy of the settings with the password cleared is hashed. The pid keeps processes
            // apart, and the hash keeps apart connections in one process that have different
            // settings.
            Settings unnamed = settings;
            unnamed.password.clear();  // not even its hash leaves the process
            id = "p" + std::to_string(getpid()) + "-" + short_hash(unnamed.key());
        } else {
            // Only the spool folder is hashed, so a restarted process with the same spoolDir gets
            // the same client id and the same spool file.
            id = short_hash(settings.spool_dir);
        }
        settings.client_id = "norvane-" + host_name() + "-" + id;
    }
    name_spool_file(settings);

    std::vector<Reading> readings = read_readings(payload);
    if (bool_key(payload, "publishStats", false, kPrefix)) {
        add_stats(payload, readings);
    }
    std::vector<Outgoing> messages;
    if (batch) {
        // With no readings, no message is built; otherwise back() on "[" would turn it into "]".
        if (!readings.empty()) {
            std::string body = "[";
            for (const Reading& r : readings) {
                body += reading_json(r, true);
                body += ',';
            }
            // The trailing comma after the last reading becomes the closing bracket: "[" + r1 +
            // "," + r2 + "," becomes "[r1,r2]".
            body.back() = ']';
            messages.push_back({topic_template, std::move(body)});
        }
    } else {
        for (const Reading& r : readings) {
            std::string topic = topic_template;
            replace_all(topic, "{name}", r.name);
            // Checked again per reading, because a reading name may be empty-free yet contain '+'
            // or '#'.
            check_topic(topic);
            messages.push_back({std::move(topic), reading_json(r, false)});
        }
    }

    PublishStatus status;
    {
        py::gil_scoped_release release;
        // As on the Sparkplug path, the deadline is taken without the GIL and spans the connect
        // and the publish.
        const auto deadline = Clock::now() + timeout;
        auto connection = connection_for(settings);
        status = publish(*connection, messages, qos, retain, deadline);
    }
    write_status(payload, status);
}

}  // namespace norvane::mqtt
