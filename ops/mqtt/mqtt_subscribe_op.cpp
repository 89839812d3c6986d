// "mqtt_subscribe": the messages that arrived on the payload's topics since
// the previous call.
#include <pybind11/pybind11.h>

#include <cmath>

#include "mqtt_client.hpp"
#include "mqtt_connection.hpp"
#include "mqtt_ops.hpp"
#include "mqtt_payload.hpp"
#include "sparkplug.hpp"

namespace py = pybind11;

namespace norvane::mqtt {

namespace {

// The start of every error message from this op.
const std::string kPrefix = "mqtt_subscribe_op: ";

// A topic filter as MQTT allows it: '+' fills a whole level, '#' only the
// whole last one.
bool valid_filter(const std::string& f) {
    // An empty filter, one longer than MQTT's 65535-byte string limit, or one containing NUL is
    // rejected before the levels are scanned.
    if (f.empty() || f.size() > 65535 || f.find('\0') != std::string::npos) {
        return false;
    }
    // The filter is scanned one '/'-separated level at a time. "a/+/b" and "#" are valid, "a/b+"
    // fails because '+' shares its level, and "a/#/b" fails because '#' is not last. An empty
    // level, as in "a//b", is allowed.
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
    // "values" is tried first. One non-number, bool or oversized int disqualifies the whole list.
    // With values [1, "x"] and sampleChunk [2.0], the result is [2.0].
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
    // Anything that is not a dict, lacks "value" or "status", or has wrongly typed entries gives
    // nullopt rather than an error, so one odd message never fails the call.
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
    // Severity comes from the top two bits: 0 is Good and 0x40000000 is Uncertain. For example,
    // status 0x40000000 yields its value only when acceptUncertain is set, and 0x80000000 never
    // does.
    const long long severity = status & 0xc0000000LL;
    if (!(severity == 0 || (accept_uncertain && severity == 0x40000000LL))) {
        return std::nullopt;
    }
    const double x = PyFloat_AsDouble(v.ptr());
    if (PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    // NaN and infinities are dropped, as are ints too large for a double.
    return std::isfinite(x) ? std::optional<double>(x) : std::nullopt;
}

py::str text(const std::string& s) {
    // The "replace" handler turns invalid UTF-8 into U+FFFD, so a broker's bytes always become a
    // str.
    PyObject* decoded = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    if (decoded == nullptr) {
        throw py::error_already_set();  // out of memory: "replace" takes any bytes
    }
    return py::reinterpret_steal<py::str>(decoded);
}

// A null metric gives None. A string variant becomes bytes when the datatype is kBytes and text
// otherwise, bool stays a Python bool, and any other value is converted by py::cast.
py::object metric_value(const sparkplug::Metric& m) {
    if (m.is_null) {
        return py::none();
    }
    return std::visit(
        [&](const auto& v) -> py::object {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return py::none();
            } else if constexpr (std::is_same_v<T, std::string>) {
                if (m.datatype && *m.datatype == sparkplug::kBytes) {
                    return py::bytes(v.data(), v.size());
                }
                return text(v);
            } else if constexpr (std::is_same_v<T, bool>) {
                return py::bool_(v);
            } else {
                return py::cast(v);
            }
        },
        m.value);
}

template <typename T>
py::object optional_int(const std::optional<T>& v) {
    // An empty optional becomes None, and a value becomes a Python int.
    return v ? py::object(py::int_(*v)) : py::object(py::none());
}

// Builds the Python form of a decoded message: the topic parts, the timestamp, seq, and one dict
// for each metric.
py::dict sparkplug_payload(const sparkplug::Topic& t, const sparkplug::Payload& p) {
    py::dict out;
    out["type"] = text(t.type);
    out["groupId"] = text(t.group);
    out["edgeNodeId"] = text(t.edge);
    // An empty device part means the message came from the node itself, and it is shown as None.
    out["deviceId"] = t.device.empty() ? py::object(py::none()) : py::object(text(t.device));
    out["timestamp"] = optional_int(p.timestamp);
    out["seq"] = optional_int(p.seq);
    py::list metrics(p.metrics.size());
    for (std::size_t i = 0; i < p.metrics.size(); ++i) {
        const sparkplug::Metric& m = p.metrics[i];
        py::dict d;
        d["name"] = m.name ? py::object(text(*m.name)) : py::object(py::none());
        d["alias"] = optional_int(m.alias);
        d["timestamp"] = optional_int(m.timestamp);
        d["datatype"] = optional_int(m.datatype);
        d["value"] = metric_value(m);
        d["quality"] = optional_int(m.quality);
        d["historical"] = m.historical;
        metrics[i] = d;
    }
    out["metrics"] = metrics;
    return out;
}

// A metric's value when it is usable: a finite number, of Good quality (or
// none given), or Uncertain when accepted.
std::optional<double> usable_metric(const sparkplug::Metric& m, bool accept_uncertain) {
    // A metric with no quality counts as Good.
    const std::int32_t quality = m.quality.value_or(sparkplug::kGood);
    if (m.is_null || !(quality == sparkplug::kGood || (accept_uncertain && quality == sparkplug::kUncertain))) {
        return std::nullopt;
    }
    double x;
    // Only double, std::int64_t and std::uint64_t values count. A string, bool or monostate gives
    // nullopt.
    if (const auto* d = std::get_if<double>(&m.value)) {
        x = *d;
    } else if (const auto* i = std::get_if<std::int64_t>(&m.value)) {
        x = static_cast<double>(*i);
    } else if (const auto* u = std::get_if<std::uint64_t>(&m.value)) {
        x = static_cast<double>(*u);
    } else {
        return std::nullopt;
    }
    return std::isfinite(x) ? std::optional<double>(x) : std::nullopt;
}

}  // namespace

// Reads and checks every key, takes the waiting messages from the pooled connection without the
// GIL, then builds "mqtt_messages" and the "mqtt_subscription" counts with it. "values" is written
// only when valueTopic or valueMetric asks for it.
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
    // A tuple is accepted as well as a list; every element must be a valid str filter.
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
    if (format != "json" && format != "raw" && format != "sparkplug") {
        bad_input(kPrefix, "\"format\" must be \"json\", \"sparkplug\" or \"raw\", got " + format);
    }
    const bool sparkplug_format = format == "sparkplug";
    const auto value_metric = str_key(payload, "valueMetric", kPrefix);
    const bool request_rebirth = bool_key(payload, "requestRebirth", false, kPrefix);
    // These keys are refused outside the Sparkplug format rather than ignored.
    if (!sparkplug_format && (value_metric || request_rebirth)) {
        bad_input(kPrefix, "\"valueMetric\" and \"requestRebirth\" go with \"format\": \"sparkplug\"");
    }
    // waitMs defaults to 0, which takes only what has already arrived; timeoutMs bounds the whole
    // call.
    const double wait_ms = number_key(payload, "waitMs", 0.0, 0.0, 3'600'000.0, kPrefix);
    const auto max_messages =
        static_cast<std::size_t>(int_key(payload, "maxMessages", 100'000, 1, 100'000'000, kPrefix));
    const auto value_topic = str_key(payload, "valueTopic", kPrefix);
    const bool accept_uncertain = bool_key(payload, "acceptUncertain", false, kPrefix);
    if (settings.client_id.empty()) {
        // Stable for the same topics on this host, so the broker's kept
        // session finds this consumer again after a restart; other settings
        // of the session make another id, so two consumers of one process
        // never evict each other.
        std::string joined;
        for (const std::string& t : settings.topics) {
            joined += t + '\n';
        }
        // The suffix is added only for settings other than the defaults, so default consumers keep
        // the plain topic hash. Topics ["a/#"] with qos 0 give "a/#\nq0v4", and clean start with
        // version 5 at qos 1 gives "...q1cv5".
        if (settings.qos != 1 || settings.clean_start || settings.version != 4) {
            joined += "q" + std::to_string(settings.qos) + (settings.clean_start ? "c" : "") + "v" +
                      std::to_string(settings.version);
        }
        settings.client_id = "norvane-" + host_name() + "-s" + short_hash(joined);
    }
    // New values are appended to the list already in the payload, so "values" grows across calls.
    std::vector<double> values = starting_list(payload);

    std::vector<Incoming> arrived;
    std::vector<sparkplug::Decoded> decoded;
    sparkplug::HostReport report;
    std::size_t rebirths_requested = 0;
    // Left empty unless the format is Sparkplug. When set, take calls it with the connection and
    // the messages taken, without the GIL, so the lambda fills only C++ containers.
    std::function<void(Connection&, std::vector<Incoming>&)> decode;
    if (sparkplug_format) {
        decode = [&](Connection& c, std::vector<Incoming>& taken) {
            // The Host is stored on the pooled connection, so its per-node state outlives this
            // call and carries over to the next one on the same connection.
            if (!c.host) {
                c.host = std::make_shared<sparkplug::Host>();
            }
            decoded.reserve(taken.size());
            for (const Incoming& in : taken) {
                decoded.push_back(c.host->decode(in.topic, in.payload, request_rebirth, report));
            }
            for (const std::string& topic : report.rebirth_topics) {
                // Each rebirth request is sent at QoS 1, not retained. Only sends that the library
                // accepted are counted.
                if (c.send(topic, sparkplug::rebirth_request(), 1, false, nullptr) == MQTTASYNC_SUCCESS) {
                    ++rebirths_requested;
                }
            }
        };
    }
    bool connected = false;
    {
        py::gil_scoped_release release;
        const auto start = Clock::now();
        const auto deadline = start + timeout;
        // Microseconds keep the fraction of waitMs, so 2.5 ms becomes 2500 µs.
        const auto wait_until = start + std::chrono::microseconds(static_cast<long long>(wait_ms * 1000.0));
        auto connection = connection_for(settings);
        arrived = take(*connection, max_messages, wait_until, deadline, connected, decode);
    }

    // The GIL is held again from here, so Python objects may be built.
    py::module_ json = py::module_::import("json");
    py::object loads = json.attr("loads");
    py::list messages(arrived.size());
    std::size_t undecodable = 0;
    for (std::size_t i = 0; i < arrived.size(); ++i) {
        const Incoming& in = arrived[i];
        py::dict m;
        m["topic"] = text(in.topic);
        py::bytes raw(in.payload.data(), in.payload.size());
        // Raw hands over the bytes. Sparkplug reads decoded[i] as the result for arrived[i]. JSON
        // parses the bytes with json.loads.
        if (format == "raw") {
            m["payload"] = raw;
        } else if (sparkplug_format) {
            const sparkplug::Decoded& d = decoded[i];
            // A STATE message carries only a host id and an online flag; the host id comes from
            // the topic's edge part.
            if (d.topic && d.topic->type == "STATE") {
                py::dict state;
                state["type"] = "STATE";
                state["hostId"] = text(d.topic->edge);
                state["online"] = d.online;
                m["payload"] = state;
            } else if (d.payload) {
                m["payload"] = sparkplug_payload(*d.topic, *d.payload);
                // Values are taken only from DDATA and NDATA messages, from every metric whose
                // name matches valueMetric; metrics known only by alias do not match.
                if (value_metric && (d.topic->type == "DDATA" || d.topic->type == "NDATA")) {
                    for (const sparkplug::Metric& metric : d.payload->metrics) {
                        if (metric.name && *metric.name == *value_metric) {
                            if (auto v = usable_metric(metric, accept_uncertain)) {
                                values.push_back(*v);
                            }
                        }
                    }
                }
            } else {
                m["payload"] = raw;
                // Like undecoded JSON, the message is kept with its raw bytes and counted as
                // undecodable.
                m["error"] = d.topic ? "not a Sparkplug B payload" : "not a Sparkplug B topic";
                ++undecodable;
            }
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
        // valueTopic matches the exact topic string, not a filter, and applies only to the JSON
        // format.
        if (value_topic && in.topic == *value_topic && format == "json") {
            if (auto v = usable_value(m["payload"], accept_uncertain)) {
                values.push_back(*v);
            }
        }
        messages[i] = m;
    }
    payload["mqtt_messages"] = messages;
    // Without valueTopic or valueMetric, "values" in the payload is left exactly as it was.
    if (value_topic || value_metric) {
        py::list values_list(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            values_list[i] = py::float_(values[i]);
        }
        payload["values"] = values_list;
    }
    // "gaps" and "births" come from the Sparkplug host report; for the other formats they stay at
    // the report's initial values.
    py::dict sub;
    sub["messages"] = arrived.size();
    sub["undecodable"] = undecodable;
    sub["gaps"] = report.gaps;
    sub["births"] = report.births;
    sub["rebirthsRequested"] = rebirths_requested;
    sub["connected"] = connected;
    payload["mqtt_subscription"] = sub;
}

}  // namespace norvane::mqtt
