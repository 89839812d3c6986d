// The live subscription op: the server samples the nodes and queues every
// change; each call takes what arrived since the previous one. There is no
// thread of ours: between calls the samples wait in the server's queues and
// in the socket.
#include <pybind11/pybind11.h>

#include <cmath>

#include "live_ops.hpp"
#include "live_pool.hpp"
#include "live_request.hpp"
#include "live_subscription.hpp"

namespace py = pybind11;

namespace norvane::live {

namespace {

const std::string kPrefix = "opcua_subscribe_op: ";

constexpr UA_StatusCode kInfoTypeDataValue = 0x00000400;
constexpr UA_StatusCode kOverflowBit = 0x00000080;

SubscriptionSettings read_settings(py::dict payload, double& wait_ms) {
    SubscriptionSettings s;
    s.sampling_ms = number_key(payload, "samplingIntervalMs", s.sampling_ms, kPrefix);
    s.publishing_ms = number_key(payload, "publishingIntervalMs", s.publishing_ms, kPrefix);
    wait_ms = number_key(payload, "waitMs", 0.0, kPrefix);
    if (!(s.sampling_ms >= 0.0) || !std::isfinite(s.sampling_ms)) {
        bad_input(kPrefix, "\"samplingIntervalMs\" must be a finite number >= 0");
    }
    if (!(s.publishing_ms > 0.0) || !std::isfinite(s.publishing_ms)) {
        bad_input(kPrefix, "\"publishingIntervalMs\" must be a finite number > 0");
    }
    if (!(wait_ms >= 0.0) || !std::isfinite(wait_ms)) {
        bad_input(kPrefix, "\"waitMs\" must be a finite number >= 0");
    }
    s.queue_size = static_cast<std::uint32_t>(int_key(payload, "queueSize", s.queue_size, 1, 1000000, kPrefix));
    if (payload.contains("deadband")) {
        py::object d = payload["deadband"];
        if (!py::isinstance<py::dict>(d) || py::len(d) != 1) {
            bad_input(kPrefix, "\"deadband\" must be {\"absolute\": x} or {\"percent\": x}");
        }
        py::dict band = d;
        const bool absolute = band.contains("absolute");
        if (!absolute && !band.contains("percent")) {
            bad_input(kPrefix, "\"deadband\" must be {\"absolute\": x} or {\"percent\": x}");
        }
        const char* kind = absolute ? "absolute" : "percent";
        const double x = number_key(band, kind, 0.0, kPrefix);
        if (!(x >= 0.0) || !std::isfinite(x) || (!absolute && x > 100.0)) {
            bad_input(kPrefix, std::string("the \"deadband\" ") + kind + " value is out of range");
        }
        s.deadband_type = absolute ? UA_DEADBANDTYPE_ABSOLUTE : UA_DEADBANDTYPE_PERCENT;
        s.deadband = x;
    }
    return s;
}

// Calls with the same nodes and settings ("waitMs" aside) share a subscription.
std::string subscription_key(const CommonRequest& request, const SubscriptionSettings& s) {
    std::string key;
    for (const NodeSpec& node : request.nodes) {
        key += std::to_string(node.name.size()) + ":" + node.name + std::to_string(node.id_text.size()) + ":" +
               node.id_text;
    }
    key += "|" + std::to_string(s.sampling_ms) + "|" + std::to_string(s.publishing_ms) + "|" +
           std::to_string(s.queue_size) + "|" + std::to_string(s.deadband_type) + "|" + std::to_string(s.deadband);
    return key;
}

struct Drained {
    std::vector<Sample> samples;
    double sampling_ms = 0.0;
    double publishing_ms = 0.0;
    std::uint32_t queue = 0;
    bool resubscribed = false;
    std::uint64_t overflows = 0;
};

Clock::duration ms(double milliseconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(milliseconds));
}

// One call's work on the locked, connected session.
void take_samples(Session& session, const CommonRequest& request, const SubscriptionSettings& settings,
                  const std::string& key, NodeIds& ids, double wait_ms, Clock::time_point deadline, Drained& out) {
    ids.resolve(session, deadline, kPrefix, "subscribe");
    Subscription& sub = session.subscriptions().find_or_add(key, request.settings.endpoint, request.nodes, settings);
    const bool made = session.subscriptions().ensure_live(session, sub, ids, request.value_index, kPrefix, deadline);
    const std::uint64_t before = sub.arrived;
    if (made && sub.monitored > 0) {
        // The server's first notification holds the current values.
        pump_until(session.client(), deadline, [&sub, before] { return sub.arrived != before; });
    } else if (wait_ms > 0.0 && sub.buffer.empty()) {
        pump_until(session.client(), std::min(deadline, Clock::now() + ms(wait_ms)),
                   [&sub, before] { return sub.arrived != before; });
    }
    drain(session.client(), sub, deadline);
    if (!made) {
        check_silence(session, sub, deadline);
    }
    if (!session.connected_now()) {
        // The server went away while we listened: connect and make the
        // subscription again within this call.
        throw ConnectionLost{UA_STATUSCODE_BADCONNECTIONCLOSED};
    }

    out.samples.assign(sub.buffer.begin(), sub.buffer.end());
    sub.buffer.clear();
    sub.last_drain = Clock::now();
    out.sampling_ms = sub.granted_sampling_ms;
    out.publishing_ms = sub.granted_publishing_ms;
    out.queue = sub.granted_queue;
    out.resubscribed = sub.remade_since_drain;
    if (sub.remade_since_drain) {
        ++sub.resubscribed;
    }
    sub.remade_since_drain = false;
    for (const Sample& sample : out.samples) {
        if ((sample.reading.status & kInfoTypeDataValue) != 0 && (sample.reading.status & kOverflowBit) != 0) {
            ++out.overflows;
        }
    }
    sub.samples += out.samples.size();
    sub.overflows += out.overflows;
}

}  // namespace

void opcua_subscribe_op(pipeline::Data& data) {
    py::dict payload = data.payload;
    CommonRequest request = read_common(payload, kPrefix);
    double wait_ms = 0.0;
    const SubscriptionSettings settings = read_settings(payload, wait_ms);
    const Clock::time_point deadline = Clock::now() + request.timeout;
    const std::string key = subscription_key(request, settings);

    NodeIds ids(request.nodes);
    Drained out;
    {
        py::gil_scoped_release release;
        with_session(request.settings, kPrefix, "subscribe", deadline, [&](Session& session) {
            take_samples(session, request, settings, key, ids, wait_ms, deadline, out);
        });
    }

    py::list samples(out.samples.size());
    std::vector<double>& values = request.starting;
    for (std::size_t i = 0; i < out.samples.size(); ++i) {
        const Sample& sample = out.samples[i];
        samples[i] = reading_dict(sample.reading, &request.nodes[sample.node].name);
        if (sample.node == request.value_index && usable(sample.reading, request.accept_uncertain)) {
            values.push_back(sample.reading.value);
        }
    }
    py::dict granted;
    granted["samplingIntervalMs"] = out.sampling_ms;
    granted["publishingIntervalMs"] = out.publishing_ms;
    granted["queueSize"] = out.queue;
    granted["overflows"] = out.overflows;
    granted["resubscribed"] = out.resubscribed;
    payload["opcua_samples"] = samples;
    payload["values"] = float_list(values);
    payload["opcua_subscription"] = granted;
}

std::vector<py::dict> subscription_list() {
    std::vector<SubscriptionStats> stats;
    {
        py::gil_scoped_release release;
        for (const auto& session : all_sessions()) {
            if (auto set = session->subscriptions_for_listing()) {
                for (auto& s : set->stats()) {
                    stats.push_back(std::move(s));
                }
            }
        }
    }
    std::vector<py::dict> out;
    for (const auto& s : stats) {
        py::dict d;
        d["endpoint"] = s.endpoint;
        d["nodes"] = s.nodes;
        d["samples"] = s.samples;
        d["overflows"] = s.overflows;
        d["resubscribed"] = s.resubscribed;
        out.push_back(d);
    }
    return out;
}

}  // namespace norvane::live
