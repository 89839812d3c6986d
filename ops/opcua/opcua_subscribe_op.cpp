// The live subscription op: the server samples the nodes and queues every
// change; each call takes what arrived since the previous one. There is no
// thread of ours: between calls the samples wait in the server's queues and
// in the socket.
#include <open62541/client_subscriptions.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <deque>
#include <map>
#include <memory>

#include "live_ops.hpp"
#include "live_payload.hpp"
#include "live_session.hpp"

namespace py = pybind11;

namespace norvane::live {

namespace {

const std::string kPrefix = "opcua_subscribe_op: ";

// A subscription not drained for this long is deleted, here and (by the
// lifetime it was created with) on the server.
constexpr double kLifetimeS = 60.0;
// A drain ends once the socket has been quiet this long.
constexpr auto kQuiet = std::chrono::milliseconds(3);

constexpr UA_StatusCode kInfoTypeDataValue = 0x00000400;
constexpr UA_StatusCode kOverflowBit = 0x00000080;

struct Settings {
    double sampling_ms = 100.0;
    double publishing_ms = 100.0;
    std::uint32_t queue_size = 100;
    int deadband_type = 0;  // 0 none, 1 absolute, 2 percent (the UA_DeadbandType values)
    double deadband = 0.0;
    double wait_ms = 0.0;
};

struct Sample {
    std::size_t node = 0;
    Reading reading;
};

struct Subscription;

// What a monitored item's callback needs: the subscription and the node.
struct ItemContext {
    Subscription* subscription = nullptr;
    std::size_t node = 0;
};

struct Subscription {
    std::string endpoint;
    std::vector<NodeSpec> nodes;
    Settings settings;
    std::uint32_t id = 0;          // on the server
    std::uint64_t generation = 0;  // the connection it was made on
    bool live = false;             // made, and not lost since
    bool ever_made = false;
    bool lost_since_drain = false;  // had to be made again since the last call
    std::deque<Sample> buffer;      // arrived, not yet handed out
    std::vector<std::unique_ptr<ItemContext>> contexts;
    // Contexts of items made on an earlier subscription of the same client:
    // the client may refer to them until it is gone.
    std::vector<std::unique_ptr<ItemContext>> retired;
    std::size_t monitored = 0;  // items the server accepted
    double granted_sampling_ms = 0.0;
    double granted_publishing_ms = 0.0;
    std::uint32_t granted_queue = 0;
    Clock::time_point last_drain = Clock::now();
    std::uint64_t arrived = 0;  // counts callbacks, to tell a quiet socket
    // Totals for subscriptions().
    std::uint64_t samples = 0;
    std::uint64_t overflows = 0;
    std::uint64_t resubscribed = 0;
};

struct SubscriptionStats {
    std::string endpoint;
    std::size_t nodes = 0;
    std::uint64_t samples = 0;
    std::uint64_t overflows = 0;
    std::uint64_t resubscribed = 0;
};

void on_data_change(UA_Client*, UA_UInt32, void*, UA_UInt32, void* item_context, UA_DataValue* value) {
    auto* item = static_cast<ItemContext*>(item_context);
    if (item == nullptr || item->subscription == nullptr || value == nullptr) {
        return;
    }
    Subscription& sub = *item->subscription;
    sub.buffer.push_back(Sample{item->node, to_reading(*value)});
    ++sub.arrived;
}

void on_status_change(UA_Client*, UA_UInt32 sub_id, void* sub_context, UA_StatusChangeNotification* notification) {
    auto* sub = static_cast<Subscription*>(sub_context);
    if (sub != nullptr && sub->id == sub_id && notification != nullptr && UA_StatusCode_isBad(notification->status)) {
        sub->live = false;  // timed out on the server: made again on the next call
    }
}

void on_delete(UA_Client*, UA_UInt32 sub_id, void* sub_context) {
    auto* sub = static_cast<Subscription*>(sub_context);
    if (sub != nullptr && sub->id == sub_id) {
        sub->live = false;
    }
}

// The subscriptions of one session. The session deletes its client before
// this set, so no callback can reach a subscription once it is freed.
class SubscriptionSet : public SessionExtension {
  public:
    Subscription& find_or_add(const std::string& key, const std::string& endpoint, const std::vector<NodeSpec>& nodes,
                              const Settings& settings) {
        auto found = subs_.find(key);
        if (found != subs_.end()) {
            return *found->second;
        }
        auto sub = std::make_unique<Subscription>();
        sub->endpoint = endpoint;
        sub->nodes = nodes;
        sub->settings = settings;
        Subscription& ref = *sub;
        subs_.emplace(key, std::move(sub));
        return ref;
    }

    void on_client_gone() override {
        for (auto& entry : subs_) {
            entry.second->live = false;
            entry.second->retired.clear();
        }
        // Their monitored items died with the client: nothing refers to them now.
        graveyard_.clear();
    }

    void after_call(UA_Client* client) override {
        // A subscription nobody drains any more would only fill memory.
        const auto now = Clock::now();
        for (auto it = subs_.begin(); it != subs_.end();) {
            Subscription& sub = *it->second;
            if (std::chrono::duration<double>(now - sub.last_drain).count() < kLifetimeS) {
                ++it;
                continue;
            }
            if (client != nullptr && sub.live) {
                UA_DeleteSubscriptionsRequest request;
                UA_DeleteSubscriptionsRequest_init(&request);
                request.subscriptionIds = &sub.id;
                request.subscriptionIdsSize = 1;
                // Not waited for: the server deletes it by its lifetime anyway.
                UA_Client_Subscriptions_delete_async(client, request, nullptr, nullptr, nullptr);
            }
            sub.buffer.clear();
            for (auto& context : sub.contexts) {
                context->subscription = nullptr;
            }
            // The client may still call back into the contexts until it has
            // removed the items: they live on until the client is gone.
            graveyard_.push_back(std::move(it->second));
            it = subs_.erase(it);
        }
        std::lock_guard<std::mutex> lock(stats_mutex_);
        stats_.clear();
        for (const auto& entry : subs_) {
            const Subscription& sub = *entry.second;
            stats_.push_back({sub.endpoint, sub.nodes.size(), sub.samples, sub.overflows, sub.resubscribed});
        }
    }

    std::vector<SubscriptionStats> stats() const {
        std::lock_guard<std::mutex> lock(stats_mutex_);
        return stats_;
    }

  private:
    std::map<std::string, std::unique_ptr<Subscription>> subs_;
    std::vector<std::unique_ptr<Subscription>> graveyard_;
    mutable std::mutex stats_mutex_;
    std::vector<SubscriptionStats> stats_;
};

[[noreturn]] void failed(const Session& session, UA_StatusCode status) {
    throw NetworkError(kPrefix + "subscribe failed for endpoint " + session.settings().endpoint + ": " +
                       UA_StatusCode_name(status));
}

// Turns a transport or service status into the right exception.
void check(Session& session, UA_StatusCode status) {
    if (status == UA_STATUSCODE_GOOD) {
        return;
    }
    if (status == UA_STATUSCODE_BADTIMEOUT) {
        session.drop_connection();
        failed(session, status);
    }
    if (is_connection_loss(status)) {
        throw ConnectionLost{status};
    }
    failed(session, status);
}

// Makes the subscription and its monitored items on the session's client.
// Nodes whose ids do not parse or that the server refuses get one sample
// with that status.
void make(Session& session, Subscription& sub, const std::vector<std::optional<UA_NodeId>>& ids,
          std::size_t value_index, Clock::time_point deadline) {
    UA_Client* client = session.client();
    const Settings& s = sub.settings;
    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    request.requestedPublishingInterval = s.publishing_ms;
    // Keep-alives about once a second, and a lifetime of about kLifetimeS.
    const double keep_alive = std::max(1.0, std::ceil(1000.0 / s.publishing_ms));
    request.requestedMaxKeepAliveCount = static_cast<UA_UInt32>(keep_alive);
    request.requestedLifetimeCount =
        static_cast<UA_UInt32>(std::max(3.0 * keep_alive, std::ceil(kLifetimeS * 1000.0 / s.publishing_ms)));
    request.maxNotificationsPerPublish = 0;  // no limit: one answer takes a whole queue

    UA_CreateSubscriptionResponse created;
    UA_CreateSubscriptionResponse_init(&created);
    const UA_StatusCode sent =
        call_async(session, &created, &UA_TYPES[UA_TYPES_CREATESUBSCRIPTIONRESPONSE], deadline,
                   [&](UA_ClientAsyncServiceCallback callback, void* userdata, UA_UInt32* id) {
                       return UA_Client_Subscriptions_create_async(client, request, &sub, on_status_change, on_delete,
                                                                   callback, userdata, id);
                   });
    const UA_StatusCode result = sent != UA_STATUSCODE_GOOD ? sent : created.responseHeader.serviceResult;
    const UA_UInt32 sub_id = created.subscriptionId;
    const double granted_publishing = created.revisedPublishingInterval;
    UA_CreateSubscriptionResponse_clear(&created);
    check(session, result);

    sub.id = sub_id;
    sub.granted_publishing_ms = granted_publishing;
    for (auto& context : sub.contexts) {
        sub.retired.push_back(std::move(context));
    }
    sub.contexts.clear();
    sub.monitored = 0;

    std::vector<UA_MonitoredItemCreateRequest> items;
    std::vector<std::size_t> item_node;
    std::vector<void*> contexts;
    std::vector<UA_Client_DataChangeNotificationCallback> callbacks;
    UA_DataChangeFilter filter;
    UA_DataChangeFilter_init(&filter);
    filter.trigger = UA_DATACHANGETRIGGER_STATUSVALUE;
    filter.deadbandType = static_cast<UA_UInt32>(s.deadband_type);
    filter.deadbandValue = s.deadband;
    std::vector<Sample> refused;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!ids[i]) {
            refused.push_back(Sample{i, status_reading(UA_STATUSCODE_BADNODEIDINVALID)});
            continue;
        }
        UA_MonitoredItemCreateRequest item = UA_MonitoredItemCreateRequest_default(*ids[i]);
        item.requestedParameters.samplingInterval = s.sampling_ms;
        item.requestedParameters.queueSize = s.queue_size;
        item.requestedParameters.discardOldest = true;
        if (s.deadband_type != 0) {
            // Borrowed: the request is copied by the library before this returns.
            UA_ExtensionObject_setValueNoDelete(&item.requestedParameters.filter, &filter,
                                                &UA_TYPES[UA_TYPES_DATACHANGEFILTER]);
        }
        items.push_back(item);
        item_node.push_back(i);
        sub.contexts.push_back(std::make_unique<ItemContext>(ItemContext{&sub, i}));
        contexts.push_back(sub.contexts.back().get());
        callbacks.push_back(on_data_change);
    }

    sub.granted_sampling_ms = s.sampling_ms;
    sub.granted_queue = s.queue_size;
    if (!items.empty()) {
        UA_CreateMonitoredItemsRequest monitor;
        UA_CreateMonitoredItemsRequest_init(&monitor);
        monitor.subscriptionId = sub_id;
        monitor.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
        monitor.itemsToCreate = items.data();
        monitor.itemsToCreateSize = items.size();
        UA_CreateMonitoredItemsResponse response;
        UA_CreateMonitoredItemsResponse_init(&response);
        const UA_StatusCode monitor_sent =
            call_async(session, &response, &UA_TYPES[UA_TYPES_CREATEMONITOREDITEMSRESPONSE], deadline,
                       [&](UA_ClientAsyncServiceCallback callback, void* userdata, UA_UInt32* id) {
                           return UA_Client_MonitoredItems_createDataChanges_async(
                               client, monitor, contexts.data(), callbacks.data(), nullptr, callback, userdata, id);
                       });
        UA_StatusCode monitor_result =
            monitor_sent != UA_STATUSCODE_GOOD ? monitor_sent : response.responseHeader.serviceResult;
        if (monitor_result == UA_STATUSCODE_GOOD && response.resultsSize != items.size()) {
            monitor_result = UA_STATUSCODE_BADUNEXPECTEDERROR;
        }
        if (monitor_result == UA_STATUSCODE_GOOD) {
            bool granted_from_value_node = false;
            for (std::size_t k = 0; k < items.size(); ++k) {
                const UA_MonitoredItemCreateResult& r = response.results[k];
                if (r.statusCode != UA_STATUSCODE_GOOD) {
                    refused.push_back(Sample{item_node[k], status_reading(r.statusCode)});
                    continue;
                }
                ++sub.monitored;
                if (!granted_from_value_node) {
                    sub.granted_sampling_ms = r.revisedSamplingInterval;
                    sub.granted_queue = r.revisedQueueSize;
                    granted_from_value_node = item_node[k] == value_index;
                }
            }
        }
        UA_CreateMonitoredItemsResponse_clear(&response);
        check(session, monitor_result);
    }
    for (Sample& sample : refused) {
        sub.buffer.push_back(sample);
    }
    sub.generation = session.generation();
    sub.live = true;
}

// Pumps until the socket has been quiet for a moment: what the server had
// sent before this call is then in the buffer. A server that never falls
// quiet (many nodes, short intervals) is listened to for two publishing
// intervals at most: what comes later belongs to the next call.
void drain(Session& session, Subscription& sub, Clock::time_point deadline) {
    UA_Client* client = session.client();
    auto quiet_since = Clock::now();
    const auto longest = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(std::max(10.0, 2.0 * sub.granted_publishing_ms)));
    const Clock::time_point until = std::min(deadline, quiet_since + longest);
    std::uint64_t seen = sub.arrived;
    while (Clock::now() < until) {
        iterate(client, 1);
        if (sub.arrived != seen) {
            seen = sub.arrived;
            quiet_since = Clock::now();
        } else if (Clock::now() - quiet_since >= kQuiet) {
            return;
        }
    }
}

Settings read_settings(py::dict payload) {
    Settings s;
    s.sampling_ms = number_key(payload, "samplingIntervalMs", s.sampling_ms, kPrefix);
    s.publishing_ms = number_key(payload, "publishingIntervalMs", s.publishing_ms, kPrefix);
    s.wait_ms = number_key(payload, "waitMs", s.wait_ms, kPrefix);
    if (!(s.sampling_ms >= 0.0) || !std::isfinite(s.sampling_ms)) {
        bad_input(kPrefix, "\"samplingIntervalMs\" must be a finite number >= 0");
    }
    if (!(s.publishing_ms > 0.0) || !std::isfinite(s.publishing_ms)) {
        bad_input(kPrefix, "\"publishingIntervalMs\" must be a finite number > 0");
    }
    if (!(s.wait_ms >= 0.0) || !std::isfinite(s.wait_ms)) {
        bad_input(kPrefix, "\"waitMs\" must be a finite number >= 0");
    }
    if (payload.contains("queueSize")) {
        py::object q = payload["queueSize"];
        if (py::isinstance<py::bool_>(q) || !py::isinstance<py::int_>(q)) {
            bad_input(kPrefix, std::string("\"queueSize\" must be an int, got ") + Py_TYPE(q.ptr())->tp_name);
        }
        const long long n = q.cast<long long>();
        if (n < 1 || n > 1000000) {
            bad_input(kPrefix, "\"queueSize\" must be from 1 to 1000000");
        }
        s.queue_size = static_cast<std::uint32_t>(n);
    }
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

std::string subscription_key(const CommonRequest& request, const Settings& s) {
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

}  // namespace

void opcua_subscribe_op(pipeline::Data& data) {
    py::dict payload = data.payload;
    CommonRequest request = read_common(payload, kPrefix);
    const Settings settings = read_settings(payload);
    const Clock::time_point deadline = Clock::now() + request.timeout;
    const std::string key = subscription_key(request, settings);

    std::vector<std::optional<UA_NodeId>> ids = parse_node_ids(request.nodes);
    Drained out;
    try {
        py::gil_scoped_release release;
        with_session(request.settings, kPrefix, "subscribe", deadline, [&](Session& session) {
            if (session.extension() == nullptr) {
                session.set_extension(std::make_shared<SubscriptionSet>());
            }
            auto& set = static_cast<SubscriptionSet&>(*session.extension());
            Subscription& sub = set.find_or_add(key, request.settings.endpoint, request.nodes, settings);
            bool made = false;
            if (!sub.live || sub.generation != session.generation()) {
                const bool again = sub.ever_made;
                make(session, sub, ids, request.value_index, deadline);
                made = true;
                sub.ever_made = true;
                if (again) {
                    // The session or the subscription was lost since the
                    // last call: samples of that time may be missing.
                    sub.lost_since_drain = true;
                }
            }
            if (made && sub.monitored > 0) {
                // The server's first notification holds the current values.
                const std::uint64_t before = sub.arrived;
                pump_until(session.client(), deadline, [&sub, before] { return sub.arrived != before; });
            } else if (settings.wait_ms > 0.0 && sub.buffer.empty()) {
                const auto wait_until =
                    std::min(deadline, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double, std::milli>(settings.wait_ms)));
                const std::uint64_t before = sub.arrived;
                pump_until(session.client(), wait_until, [&sub, before] { return sub.arrived != before; });
            }
            drain(session, sub, deadline);
            if (!session.connected_now()) {
                // The server went away while we listened: reconnect and make
                // the subscription again within this call.
                throw ConnectionLost{UA_STATUSCODE_BADCONNECTIONCLOSED};
            }

            out.samples.assign(sub.buffer.begin(), sub.buffer.end());
            sub.buffer.clear();
            sub.last_drain = Clock::now();
            out.sampling_ms = sub.granted_sampling_ms;
            out.publishing_ms = sub.granted_publishing_ms;
            out.queue = sub.granted_queue;
            out.resubscribed = sub.lost_since_drain;
            if (sub.lost_since_drain) {
                ++sub.resubscribed;
            }
            sub.lost_since_drain = false;
            for (const Sample& sample : out.samples) {
                if ((sample.reading.status & kInfoTypeDataValue) != 0 && (sample.reading.status & kOverflowBit) != 0) {
                    ++out.overflows;
                }
            }
            sub.samples += out.samples.size();
            sub.overflows += out.overflows;
        });
    } catch (...) {
        clear_node_ids(ids);
        throw;
    }
    clear_node_ids(ids);

    py::list samples(out.samples.size());
    std::vector<double>& values = request.starting;
    for (std::size_t i = 0; i < out.samples.size(); ++i) {
        const Sample& sample = out.samples[i];
        samples[i] = reading_dict(sample.reading, &request.nodes[sample.node].name);
        if (sample.node == request.value_index && usable(sample.reading, request.accept_uncertain)) {
            values.push_back(sample.reading.value);
        }
    }
    py::list values_list(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        values_list[i] = py::float_(values[i]);
    }
    py::dict granted;
    granted["samplingIntervalMs"] = out.sampling_ms;
    granted["publishingIntervalMs"] = out.publishing_ms;
    granted["queueSize"] = out.queue;
    granted["overflows"] = out.overflows;
    granted["resubscribed"] = out.resubscribed;
    payload["opcua_samples"] = samples;
    payload["values"] = values_list;
    payload["opcua_subscription"] = granted;
}

std::vector<py::dict> subscription_list() {
    std::vector<SubscriptionStats> stats;
    {
        py::gil_scoped_release release;
        for (const auto& session : all_sessions()) {
            if (auto* set = dynamic_cast<SubscriptionSet*>(session->shared_extension().get())) {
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
