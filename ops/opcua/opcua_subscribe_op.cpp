// The live subscription op: the server samples the nodes and queues every
// change; each call takes what arrived since the previous one. There is no
// thread of ours: between calls the samples wait in the server's queues and
// in the socket.
#include <pybind11/pybind11.h>

#include <cmath>

#include "live_history.hpp"
#include "live_ops.hpp"
#include "live_pool.hpp"
#include "live_request.hpp"
#include "live_subscription.hpp"

namespace py = pybind11;

namespace norvane::live {

namespace {

// Every bad_input message and every helper call in this file gets this prefix, so its errors name
// this op.
const std::string kPrefix = "opcua_subscribe_op: ";

constexpr UA_StatusCode kInfoTypeDataValue = 0x00000400;
constexpr UA_StatusCode kOverflowBit = 0x00000080;

// Missing keys keep the SubscriptionSettings defaults. wait_ms goes back through the out parameter
// because it is not part of the subscription, so it stays out of the shared key.
SubscriptionSettings read_settings(py::dict payload, double& wait_ms) {
    SubscriptionSettings s;
    s.sampling_ms = number_key(payload, "samplingIntervalMs", s.sampling_ms, kPrefix);
    s.publishing_ms = number_key(payload, "publishingIntervalMs", s.publishing_ms, kPrefix);
    wait_ms = number_key(payload, "waitMs", 0.0, kPrefix);
    // The negated comparison also rejects NaN, since every comparison with NaN is false, and
    // isfinite then rejects infinities. Sampling may be 0, but publishing must be strictly above
    // 0.
    if (!(s.sampling_ms >= 0.0) || !std::isfinite(s.sampling_ms)) {
        bad_input(kPrefix, "\"samplingIntervalMs\" must be a finite number >= 0");
    }
    if (!(s.publishing_ms > 0.0) || !std::isfinite(s.publishing_ms)) {
        bad_input(kPrefix, "\"publishingIntervalMs\" must be a finite number > 0");
    }
    if (!(wait_ms >= 0.0) || !std::isfinite(wait_ms)) {
        bad_input(kPrefix, "\"waitMs\" must be a finite number >= 0");
    }
    // int_key is given the bounds 1 and 1000000, which keeps the cast to uint32 from wrapping
    // while those bounds hold.
    s.queue_size = static_cast<std::uint32_t>(int_key(payload, "queueSize", s.queue_size, 1, 1000000, kPrefix));
    if (payload.contains("deadband")) {
        py::object d = payload["deadband"];
        // The dict must have exactly one key. {"absolute": 2, "percent": 5} has length 2 and fails
        // here. {"relative": 1} passes here but fails the next check.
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
        // Both kinds must be 0 or more, and a percent band is also capped at 100.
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
    // Each name and id carries its length, so different node lists cannot produce the same text.
    // Name "a" with id "bc" gives "1:a2:bc", while name "ab" with id "c" gives "2:ab1:c".
    std::string key;
    for (const NodeSpec& node : request.nodes) {
        key += std::to_string(node.name.size()) + ":" + node.name + std::to_string(node.id_text.size()) + ":" +
               node.id_text;
    }
    // std::to_string prints six decimals, so 100.0000001 and 100.0 both become "100.000000" and
    // share a subscription.
    key += "|" + std::to_string(s.sampling_ms) + "|" + std::to_string(s.publishing_ms) + "|" +
           std::to_string(s.queue_size) + "|" + std::to_string(s.deadband_type) + "|" + std::to_string(s.deadband);
    return key;
}

// One call's results, copied out of the Subscription inside the session callback. The Python
// objects are built from it only after the interpreter lock is taken back.
struct Drained {
    std::vector<Sample> samples;
    std::vector<Gap> gaps;
    double sampling_ms = 0.0;
    double publishing_ms = 0.0;
    std::uint32_t queue = 0;
    bool resubscribed = false;
    bool resumed = false;
    std::uint64_t republished = 0;
    std::uint64_t overflows = 0;
};

// gaps asks for each reported gap to be read from history. from asks, on a subscription's first
// call only, for the span up to the first live sample.
struct Backfill {
    bool gaps = false;           // "backfill"
    std::optional<double> from;  // "backfillFrom"
};

// The history of the subscription's nodes after `after` and before
// `before`, as samples in time order marked as backfilled.
std::vector<Sample> history_samples(Session& session, const NodeIds& ids, double after, double before,
                                    Clock::time_point deadline, UA_StatusCode* status) {
    // An unresolved node is passed as null so the results stay index-aligned with ids. Its result
    // is skipped below.
    std::vector<const UA_NodeId*> nodes;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        nodes.push_back(ids[i] ? &*ids[i] : nullptr);
    }
    HistoryRange range;
    range.start_s = after;
    range.end_s = before;
    range.exclude_start = true;
    const std::vector<HistoryResult> results = read_raw_history(session, nodes, range, kPrefix, "backfill", deadline);
    std::vector<Sample> samples;
    *status = UA_STATUSCODE_GOOD;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (!ids[i]) {
            continue;
        }
        // The first non-good status among resolved nodes is kept and later ones do not replace it.
        // Readings from nodes that succeeded are still returned.
        if (results[i].status != UA_STATUSCODE_GOOD && *status == UA_STATUSCODE_GOOD) {
            *status = results[i].status;
        }
        for (const Reading& reading : results[i].readings) {
            samples.push_back(Sample{i, reading, true});
        }
    }
    // A stable sort keeps per-node order and node order among equal times. A reading with no
    // source time counts as 0 and sorts first.
    std::stable_sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) {
        return a.reading.source_time.value_or(0.0) < b.reading.source_time.value_or(0.0);
    });
    return samples;
}

// Fills each gap (and, on a subscription's first call, the time since
// "backfillFrom") from the server's history, in front of the samples that
// came after it.
void fill_from_history(Session& session, const NodeIds& ids, const Backfill& backfill, bool first_call,
                       Clock::time_point deadline, Drained& out) {
    // taken counts live samples already moved into filled. insert_before moves live samples up to
    // position, then appends the history. Gaps are taken in list order, so a gap whose position is
    // below taken has its history placed after samples already moved.
    std::vector<Sample> filled;
    std::size_t taken = 0;
    auto insert_before = [&](std::size_t position, std::vector<Sample> history) {
        for (; taken < position && taken < out.samples.size(); ++taken) {
            filled.push_back(std::move(out.samples[taken]));
        }
        for (Sample& sample : history) {
            filled.push_back(std::move(sample));
        }
    };
    // The first live sample's source time ends the range, so nothing is read when there are no
    // samples or that time is missing. The status of this read is not reported.
    if (first_call && backfill.from && !out.samples.empty()) {
        const std::optional<double> first = out.samples.front().reading.source_time;
        UA_StatusCode status = UA_STATUSCODE_GOOD;
        if (first) {
            insert_before(0, history_samples(session, ids, *backfill.from, *first, deadline, &status));
        }
    }
    for (Gap& gap : out.gaps) {
        if (!backfill.gaps) {
            continue;
        }
        // A range with an open end cannot be queried, so the gap is marked BadNoData without a
        // read.
        if (!gap.from || !gap.to) {
            gap.backfill_status = UA_StatusCode_name(UA_STATUSCODE_BADNODATA);
            continue;
        }
        UA_StatusCode status = UA_STATUSCODE_GOOD;
        std::vector<Sample> history = history_samples(session, ids, *gap.from, *gap.to, deadline, &status);
        gap.backfilled = history.size();
        gap.backfill_status = UA_StatusCode_name(status);
        insert_before(gap.position, std::move(history));
    }
    // filled is empty only if nothing was moved, because taken grows only with a push. out.samples
    // is therefore still intact.
    if (filled.empty()) {
        return;
    }
    // The live samples after the last gap.
    for (; taken < out.samples.size(); ++taken) {
        filled.push_back(std::move(out.samples[taken]));
    }
    out.samples = std::move(filled);
}

// One call's work on the locked, connected session.
void take_samples(Session& session, const CommonRequest& request, const SubscriptionSettings& settings,
                  const std::string& key, NodeIds& ids, double wait_ms, const Backfill& backfill,
                  Clock::time_point deadline, Drained& out) {
    ids.resolve(session, deadline, kPrefix, "subscribe");
    SubscriptionSet& set = session.subscriptions();
    bool first_call = false;
    // find_or_add sets first_call, which alone decides whether backfillFrom is read.
    Subscription& sub = set.find_or_add(key, request.settings.endpoint, request.nodes, settings, &first_call);
    const bool made = set.ensure_live(session, sub, ids, request.value_index, kPrefix, deadline);
    listen(session, set, sub, made, wait_ms, kPrefix, deadline);

    // The buffer is moved out and cleared, so each sample is returned by one call only. The next
    // call gets what arrives after this point.
    out.samples.assign(std::make_move_iterator(sub.buffer.begin()), std::make_move_iterator(sub.buffer.end()));
    sub.buffer.clear();
    // A moved-from vector is valid but unspecified, and clear makes it certainly empty before new
    // gaps are recorded.
    out.gaps = std::move(sub.gaps);
    sub.gaps.clear();
    sub.last_drain = Clock::now();
    out.sampling_ms = sub.granted_sampling_ms;
    out.publishing_ms = sub.granted_publishing_ms;
    out.queue = sub.granted_queue;
    out.resubscribed = sub.remade;
    // resumed is reported only when this call reports no gap and no gap is still open.
    out.resumed = sub.resumed && out.gaps.empty() && !sub.open_gap;
    out.republished = sub.republished;
    // remade is added to the lifetime count before the per-call flags are reset for the next call.
    if (sub.remade) {
        ++sub.resubscribed;
    }
    sub.remade = false;
    sub.resumed = false;
    sub.republished = 0;
    for (const Sample& sample : out.samples) {
        // A sample counts as an overflow only when both bits are set in its status; either bit
        // alone does not count.
        if ((sample.reading.status & kInfoTypeDataValue) != 0 && (sample.reading.status & kOverflowBit) != 0) {
            ++out.overflows;
        }
    }
    // The lifetime counters cover live samples only, because history is added after this point.
    sub.samples += out.samples.size();
    sub.overflows += out.overflows;
    if (backfill.gaps || backfill.from) {
        fill_from_history(session, ids, backfill, first_call, deadline, out);
    }
}

}  // namespace

// All payload parsing happens while the interpreter lock is held, so bad input throws before any
// network work. One deadline then covers connecting, subscribing, waiting and history reads.
void opcua_subscribe_op(pipeline::Data& data) {
    py::dict payload = data.payload;
    CommonRequest request = read_common(payload, kPrefix);
    double wait_ms = 0.0;
    const SubscriptionSettings settings = read_settings(payload, wait_ms);
    Backfill backfill;
    backfill.gaps = bool_key(payload, "backfill", false, kPrefix);
    if (payload.contains("backfillFrom")) {
        const double from = number_key(payload, "backfillFrom", 0.0, kPrefix);
        if (!std::isfinite(from) || from < 0.0) {
            bad_input(kPrefix, "\"backfillFrom\" must be a finite number of seconds since the Unix epoch");
        }
        backfill.from = from;
    }
    const Clock::time_point deadline = Clock::now() + request.timeout;
    const std::string key = subscription_key(request, settings);

    NodeIds ids(request.nodes);
    Drained out;
    {
        // Nothing inside the callback may touch Python objects. It uses only the C++ request,
        // settings, ids and out.
        py::gil_scoped_release release;
        with_session(request.settings, kPrefix, "subscribe", deadline, [&](Session& session) {
            take_samples(session, request, settings, key, ids, wait_ms, backfill, deadline, out);
        });
    }

    py::list samples(out.samples.size());
    // Extends the running list in place with the value node's usable readings, backfilled ones
    // included, in sample order.
    std::vector<double>& values = request.starting;
    for (std::size_t i = 0; i < out.samples.size(); ++i) {
        const Sample& sample = out.samples[i];
        // sample.node indexes request.nodes, the same list the ids were built from.
        py::dict d = reading_dict(sample.reading, &request.nodes[sample.node].name);
        if (sample.backfilled) {
            d["backfilled"] = true;
        }
        samples[i] = d;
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
    granted["resumed"] = out.resumed;
    granted["republished"] = out.republished;
    py::list gaps;
    for (const Gap& gap : out.gaps) {
        py::dict g;
        // None marks an open end of the gap.
        g["from"] = gap.from ? py::object(py::float_(*gap.from)) : py::object(py::none());
        g["to"] = gap.to ? py::object(py::float_(*gap.to)) : py::object(py::none());
        g["reason"] = gap.reason;
        g["backfilled"] = gap.backfilled;
        // backfillStatus stays None when backfill was not requested.
        g["backfillStatus"] = gap.backfill_status ? py::object(py::str(*gap.backfill_status)) : py::object(py::none());
        gaps.append(g);
    }
    granted["gaps"] = gaps;
    payload["opcua_samples"] = samples;
    payload["values"] = float_list(values);
    payload["opcua_subscription"] = granted;
}

// Stats are gathered into plain structs without the interpreter lock, and the dicts are built
// after it is taken back. Sessions for which subscriptions_for_listing gives nothing are skipped.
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
        d["resumes"] = s.resumes;
        d["republished"] = s.republished;
        d["gaps"] = s.gaps;
        out.push_back(d);
    }
    return out;
}

}  // namespace norvane::live
