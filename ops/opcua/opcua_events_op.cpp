// The events op: alarms, operator actions and instrument messages received
// the way the subscription op receives data changes, through an event
// monitored item drained by each call.
#include <pybind11/pybind11.h>

#include <cmath>

#include "live_ops.hpp"
#include "live_pool.hpp"
#include "live_request.hpp"
#include "live_subscription.hpp"

namespace py = pybind11;

namespace norvane::live {

namespace {

// Every message this op raises starts with this prefix.
const std::string kPrefix = "opcua_events_op: ";
// Node watched for events when the payload has no "eventNode".
const char* const kServerObject = "i=2253";

// Holds the event settings read from the payload. event_key builds the subscription key from
// these, and wait_ms sets how long listen waits.
struct Request {
    std::string node_text = kServerObject;
    EventSettings events;
    std::uint32_t queue_size = 1000;
    double wait_ms = 0.0;
};

// Reads the event request from the payload. A "fields" list replaces the six default fields
// entirely, in the order given.
Request read_request(py::dict payload) {
    Request r;
    if (const auto node = str_key(payload, "eventNode", kPrefix)) {
        r.node_text = *node;
    }
    r.events.fields = {"EventId", "EventType", "SourceName", "Time", "Severity", "Message"};
    if (payload.contains("fields")) {
        py::object value = payload["fields"];
        if (!py::isinstance<py::list>(value) && !py::isinstance<py::tuple>(value)) {
            bad_input(kPrefix, "\"fields\" must be a list of field names");
        }
        r.events.fields.clear();
        for (auto item : value) {
            if (!py::isinstance<py::str>(item)) {
                bad_input(kPrefix, "\"fields\" must be a list of str field names");
            }
            const std::string field = item.cast<std::string>();
            // Each field must be a browse path: not empty, with no leading or trailing "/", no
            // "//" and no NUL. For example "Limits/High" passes and "/Limits" fails.
            if (field.empty() || field.front() == '/' || field.back() == '/' || field.find("//") != std::string::npos ||
                field.find('\0') != std::string::npos) {
                bad_input(kPrefix, "\"fields\" holds a name that is no browse path: " + field);
            }
            r.events.fields.push_back(field);
        }
        if (r.events.fields.empty()) {
            bad_input(kPrefix, "\"fields\" names no field");
        }
    }
    // min_severity stays unset unless the key is present, and event_key writes an unset value as
    // "-".
    if (payload.contains("minSeverity")) {
        r.events.min_severity = static_cast<std::uint16_t>(int_key(payload, "minSeverity", 1, 1, 1000, kPrefix));
    }
    r.queue_size = static_cast<std::uint32_t>(int_key(payload, "queueSize", 1000, 1, 1000000, kPrefix));
    r.wait_ms = number_key(payload, "waitMs", 0.0, kPrefix);
    // The negated comparison also catches NaN, which fails every comparison.
    if (!(r.wait_ms >= 0.0) || !std::isfinite(r.wait_ms)) {
        bad_input(kPrefix, "\"waitMs\" must be a finite number >= 0");
    }
    return r;
}

// Builds the key that identifies a reusable subscription, with each part length-prefixed so a "|"
// inside a field cannot make two requests collide. For example node "i=2253", fields ["Time"], no
// severity and queue 1000 give "events|6:i=2253|4:Time|-|1000". wait_ms is left out, so calls that
// differ only in wait share a subscription.
std::string event_key(const Request& r) {
    std::string key = "events|" + std::to_string(r.node_text.size()) + ":" + r.node_text;
    for (const std::string& field : r.events.fields) {
        key += "|" + std::to_string(field.size()) + ":" + field;
    }
    key += "|" + (r.events.min_severity ? std::to_string(*r.events.min_severity) : std::string("-")) + "|" +
           std::to_string(r.queue_size);
    return key;
}

// Drained events and their context are copied out here, so Python objects are built only after the
// GIL is held again.
struct Drained {
    std::vector<Event> events;
    std::vector<std::string> namespaces;
    std::uint32_t queue = 0;
    std::uint64_t overflows = 0;
};

// Turns one event field into a Python value. A node id in namespace 0 is bare text. A known index
// is written as "nsu=URI;", and an index beyond the namespace table stays numeric, e.g. ns 3 with
// two namespaces gives "ns=3;...".
py::object to_python(const FieldValue& f, const std::vector<std::string>& namespaces) {
    using Kind = FieldValue::Kind;
    switch (f.kind) {
        case Kind::boolean:
            return py::bool_(f.integer != 0);
        case Kind::integer:
            return py::int_(f.integer);
        case Kind::real:
        case Kind::time:
            return py::float_(f.real);
        case Kind::text:
            return py::str(f.text);
        case Kind::bytes:
            return py::bytes(f.text);
        case Kind::node_id:
            if (f.ns == 0) {
                return py::str(f.text);
            }
            if (f.ns < namespaces.size()) {
                return py::str("nsu=" + namespaces[f.ns] + ";" + f.text);
            }
            return py::str("ns=" + std::to_string(f.ns) + ";" + f.text);
        case Kind::none:
            break;
    }
    return py::none();
}

}  // namespace

void opcua_events_op(pipeline::Data& data) {
    py::dict payload = data.payload;
    CommonRequest request = read_common(payload, kPrefix);
    const Request events = read_request(payload);
    const Clock::time_point deadline = Clock::now() + request.timeout;
    const std::vector<NodeSpec> node = {{"eventNode", events.node_text}};
    NodeIds ids(node);
    // Only malformed syntax is rejected here; a namespace URI can be resolved only on a session.
    if (ids.status(0) == UA_STATUSCODE_BADNODEIDINVALID) {
        bad_input(kPrefix, "\"eventNode\" is no node id: " + events.node_text);
    }
    SubscriptionSettings settings;
    settings.sampling_ms = 0.0;
    settings.queue_size = events.queue_size;
    const std::string key = event_key(events);

    Drained out;
    {
        py::gil_scoped_release release;
        with_session(request.settings, kPrefix, "subscribe to events", deadline, [&](Session& session) {
            ids.resolve(session, deadline, kPrefix, "subscribe to events");
            if (!ids[0]) {
                throw NetworkError(kPrefix + "subscribe to events failed for endpoint " + request.settings.endpoint +
                                   ": " + UA_StatusCode_name(ids.status(0)));
            }
            SubscriptionSet& set = session.subscriptions();
            bool first = false;
            Subscription& sub = set.find_or_add(key, request.settings.endpoint, node, settings, &first, events.events);
            const bool made = set.ensure_live(session, sub, ids, 0, kPrefix, deadline);
            listen(session, set, sub, made, events.wait_ms, kPrefix, deadline);
            // Draining moves the events out and clears the buffer, so each call returns only what
            // arrived since the previous drain.
            out.events.assign(std::make_move_iterator(sub.events.begin()), std::make_move_iterator(sub.events.end()));
            sub.events.clear();
            sub.gaps.clear();
            sub.last_drain = Clock::now();
            out.queue = sub.granted_queue;
            // An event flagged as overflowed counts once toward this call's total and toward the
            // subscription's running total.
            for (const Event& event : out.events) {
                out.overflows += event.overflow ? 1 : 0;
            }
            sub.overflows += out.overflows;
            sub.samples += out.events.size();
            // Namespaces are fetched after draining to render node-id fields as URIs.
            out.namespaces = session.namespaces(deadline, kPrefix, "subscribe to events");
        });
    }

    py::list list(out.events.size());
    for (std::size_t i = 0; i < out.events.size(); ++i) {
        py::dict d;
        // Keys follow the requested field order, and each event's fields are indexed the same way.
        for (std::size_t f = 0; f < events.events.fields.size(); ++f) {
            d[py::str(events.events.fields[f])] = to_python(out.events[i].fields[f], out.namespaces);
        }
        list[i] = d;
    }
    py::dict info;
    // The queue size reported is the one the server granted, which can differ from the "queueSize"
    // asked for.
    info["queueSize"] = out.queue;
    info["overflows"] = out.overflows;
    payload["opcua_events"] = list;
    payload["opcua_event_subscription"] = info;
}

}  // namespace norvane::live
