// "mqtt_subscribe": the messages that arrived on the payload's topics since
// the previous call.
#include <pybind11/pybind11.h>

#include <cmath>

#include "mqtt_connection.hpp"
#include "mqtt_ops.hpp"
#include "mqtt_payload.hpp"

namespace py = pybind11;

namespace norvane::mqtt {

namespace {

const std::string kPrefix = "mqtt_subscribe_op: ";

// A topic filter as MQTT allows it: '+' fills a whole level, '#' only the
// whole last one.
bool valid_filter(const std::string& f) {
    if (f.empty() || f.size() > 65535 || f.find('\0') != std::string::npos) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = f.find('/', start);
        const std::string level = f.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (level.find_first_of("+#") != std::string::npos && level.size() != 1) {
            return false;
        }
        if (level == "#" && end != std::string::npos) {
            return false;
        }
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

// The running list: "values" if it is a list of numbers, else "sampleChunk"
// if that is, else empty.
std::vector<double> starting_list(py::dict payload) {
    for (const char* key : {"values", "sampleChunk"}) {
        if (!payload.contains(key) || !py::isinstance<py::list>(payload[key])) {
            continue;
        }
        std::vector<double> out;
        bool ok = true;
        for (auto item : payload[key]) {
            if (py::isinstance<py::bool_>(item) ||
                !(py::isinstance<py::float_>(item) || py::isinstance<py::int_>(item))) {
                ok = false;
                break;
            }
            const double x = PyFloat_AsDouble(item.ptr());
            if (PyErr_Occurred() != nullptr) {
                PyErr_Clear();
                ok = false;
                break;
            }
            out.push_back(x);
        }
        if (ok) {
            return out;
        }
    }
    return {};
}

// A reading's value when it is usable: Good, or Uncertain when accepted.
std::optional<double> usable_value(py::handle reading, bool accept_uncertain) {
    if (!py::isinstance<py::dict>(reading)) {
        return std::nullopt;
    }
    py::dict d = py::reinterpret_borrow<py::dict>(reading);
    if (!d.contains("value") || !d.contains("status")) {
        return std::nullopt;
    }
    py::object v = d["value"];
    py::object s = d["status"];
    if (py::isinstance<py::bool_>(v) || !(py::isinstance<py::float_>(v) || py::isinstance<py::int_>(v)) ||
        py::isinstance<py::bool_>(s) || !py::isinstance<py::int_>(s)) {
        return std::nullopt;
    }
    int overflow = 0;
    const long long status = PyLong_AsLongLongAndOverflow(s.ptr(), &overflow);
    if (overflow != 0 || status < 0 || status > 0xffffffffLL) {
        return std::nullopt;
    }
    const long long severity = status & 0xc0000000LL;
    if (!(severity == 0 || (accept_uncertain && severity == 0x40000000LL))) {
        return std::nullopt;
    }
    const double x = PyFloat_AsDouble(v.ptr());
    if (PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::isfinite(x) ? std::optional<double>(x) : std::nullopt;
}

}  // namespace

void mqtt_subscribe_op(pipeline::Data& data) {
    py::dict payload = data.payload;
    Settings settings = read_settings(payload, kPrefix, true);
    const auto timeout = read_timeout(payload, kPrefix);
    settings.qos = static_cast<int>(int_key(payload, "qos", 1, 0, 1, kPrefix));
    settings.clean_start = bool_key(payload, "cleanStart", false, kPrefix);
    if (!payload.contains("topics")) {
        bad_input(kPrefix, "\"topics\" is required: a list of topic filters");
    }
    py::object topics = payload["topics"];
    if (!py::isinstance<py::list>(topics) && !py::isinstance<py::tuple>(topics)) {
        bad_input(kPrefix, "\"topics\" must be a list of str topic filters");
    }
    for (auto t : topics) {
        if (!py::isinstance<py::str>(t)) {
            bad_input(kPrefix, "\"topics\" must be a list of str topic filters");
        }
        std::string filter = t.cast<std::string>();
        if (!valid_filter(filter)) {
            bad_input(kPrefix, "not a valid topic filter: " + filter);
        }
        settings.topics.push_back(std::move(filter));
    }
    if (settings.topics.empty()) {
        bad_input(kPrefix, "\"topics\" names no topic filter");
    }
    const std::string format = str_key(payload, "format", kPrefix).value_or("json");
    if (format != "json" && format != "raw") {
        bad_input(kPrefix, "\"format\" must be \"json\" or \"raw\", got " + format);
    }
    const double wait_ms = number_key(payload, "waitMs", 0.0, 0.0, 3'600'000.0, kPrefix);
    const auto max_messages =
        static_cast<std::size_t>(int_key(payload, "maxMessages", 100'000, 1, 100'000'000, kPrefix));
    const auto value_topic = str_key(payload, "valueTopic", kPrefix);
    const bool accept_uncertain = bool_key(payload, "acceptUncertain", false, kPrefix);
    if (settings.client_id.empty()) {
        // Stable for the same topics on this host, so the broker's kept
        // session finds this consumer again after a restart.
        std::string joined;
        for (const std::string& t : settings.topics) {
            joined += t + '\n';
        }
        settings.client_id = "norvane-" + host_name() + "-s" + short_hash(joined);
    }
    std::vector<double> values = starting_list(payload);

    std::vector<Incoming> arrived;
    bool connected = false;
    {
        py::gil_scoped_release release;
        const auto start = Clock::now();
        const auto deadline = start + timeout;
        const auto wait_until = start + std::chrono::microseconds(static_cast<long long>(wait_ms * 1000.0));
        auto connection = connection_for(settings);
        arrived = take(*connection, max_messages, wait_until, deadline, connected);
    }

    py::module_ json = py::module_::import("json");
    py::object loads = json.attr("loads");
    py::list messages(arrived.size());
    std::size_t undecodable = 0;
    for (std::size_t i = 0; i < arrived.size(); ++i) {
        const Incoming& in = arrived[i];
        py::dict m;
        m["topic"] =
            py::str(PyUnicode_DecodeUTF8(in.topic.data(), static_cast<Py_ssize_t>(in.topic.size()), "replace"));
        py::bytes raw(in.payload.data(), in.payload.size());
        if (format == "raw") {
            m["payload"] = raw;
        } else {
            try {
                m["payload"] = loads(raw);
            } catch (const py::error_already_set&) {
                // Not JSON: handed over as it came, marked, never dropped.
                m["payload"] = raw;
                m["error"] = "not JSON";
                ++undecodable;
            }
        }
        m["qos"] = in.qos;
        m["retained"] = in.retained;
        m["duplicate"] = in.duplicate;
        if (value_topic && in.topic == *value_topic && format == "json") {
            if (auto v = usable_value(m["payload"], accept_uncertain)) {
                values.push_back(*v);
            }
        }
        messages[i] = m;
    }
    payload["mqtt_messages"] = messages;
    if (value_topic) {
        py::list values_list(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            values_list[i] = py::float_(values[i]);
        }
        payload["values"] = values_list;
    }
    py::dict sub;
    sub["messages"] = arrived.size();
    sub["undecodable"] = undecodable;
    sub["gaps"] = 0;
    sub["rebirthsRequested"] = 0;
    sub["connected"] = connected;
    payload["mqtt_subscription"] = sub;
}

}  // namespace norvane::mqtt
