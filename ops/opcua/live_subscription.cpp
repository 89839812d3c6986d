#include "live_subscription.hpp"

#include <open62541/client_subscriptions.h>

#include <algorithm>
#include <cmath>

namespace norvane::live {

// node is unused for the subscription's own callbacks.
struct CallbackTarget {
    Subscription* sub = nullptr;  // null once detached
    std::size_t node = 0;
};

namespace {

// A subscription not drained for this long is deleted, here and (by the
// lifetime it was created with) on the server.
constexpr double kLifetimeS = 60.0;
// A drain ends once the socket has been quiet this long.
constexpr auto kQuiet = std::chrono::milliseconds(3);

// A silence this much longer than the keep-alive period is checked.
constexpr double kSilenceMarginMs = 500.0;

// The same measurement: equal value and quality, and an equal source
// timestamp (without one, two samples are never taken for the same).
bool same_measurement(const Reading& a, const Reading& b) {
    return a.status == b.status && a.has_number == b.has_number && (!a.has_number || a.value == b.value) &&
           a.source_time && b.source_time && *a.source_time == *b.source_time;
}

void on_data_change(UA_Client*, UA_UInt32, void*, UA_UInt32, void* item_context, UA_DataValue* value) {
    auto* target = static_cast<CallbackTarget*>(item_context);
    if (target == nullptr || target->sub == nullptr || value == nullptr) {
        return;
    }
    Subscription& sub = *target->sub;
    ++sub.arrived;
    sub.last_heard = Clock::now();
    const std::size_t node = target->node;
    Reading reading = to_reading(*value);
    if (sub.first_after_remake[node]) {
        sub.first_after_remake[node] = false;
        // A subscription made again starts with the current value; when that
        // is what was last delivered, it is no new sample.
        if (sub.last[node] && same_measurement(*sub.last[node], reading)) {
            return;
        }
    }
    sub.last[node] = reading;
    sub.buffer.push_back(Sample{node, std::move(reading)});
}

void mark_lost(void* sub_context) {
    auto* target = static_cast<CallbackTarget*>(sub_context);
    if (target != nullptr && target->sub != nullptr && target->sub->state == Subscription::State::live) {
        target->sub->state = Subscription::State::lost;
    }
}

void on_status_change(UA_Client*, UA_UInt32, void* sub_context, UA_StatusChangeNotification* notification) {
    // Timed out on the server: made again on the next call.
    if (notification != nullptr && UA_StatusCode_isBad(notification->status)) {
        mark_lost(sub_context);
    }
}

void on_delete(UA_Client*, UA_UInt32, void* sub_context) { mark_lost(sub_context); }

UA_CreateSubscriptionRequest subscription_request(const SubscriptionSettings& s) {
    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    request.requestedPublishingInterval = s.publishing_ms;
    // Keep-alives about once a second, and a lifetime of about kLifetimeS.
    const double keep_alive = std::max(1.0, std::ceil(1000.0 / s.publishing_ms));
    request.requestedMaxKeepAliveCount = static_cast<UA_UInt32>(keep_alive);
    request.requestedLifetimeCount =
        static_cast<UA_UInt32>(std::max(3.0 * keep_alive, std::ceil(kLifetimeS * 1000.0 / s.publishing_ms)));
    request.maxNotificationsPerPublish = 0;  // no limit: one answer takes a whole queue
    return request;
}

}  // namespace

SubscriptionSet::SubscriptionSet() = default;
SubscriptionSet::~SubscriptionSet() = default;

Subscription& SubscriptionSet::find_or_add(const std::string& key, const std::string& endpoint,
                                           const std::vector<NodeSpec>& nodes, const SubscriptionSettings& settings) {
    std::unique_ptr<Subscription>& slot = subs_[key];
    if (!slot) {
        slot = std::make_unique<Subscription>();
        slot->endpoint = endpoint;
        slot->nodes = nodes;
        slot->settings = settings;
        slot->last.resize(nodes.size());
        slot->first_after_remake.assign(nodes.size(), false);
    }
    return *slot;
}

CallbackTarget* SubscriptionSet::new_target(Subscription* sub, std::size_t node) {
    targets_.push_back(std::make_unique<CallbackTarget>(CallbackTarget{sub, node}));
    sub->targets.push_back(targets_.back().get());
    return targets_.back().get();
}

void SubscriptionSet::detach(Subscription& sub) {
    for (CallbackTarget* target : sub.targets) {
        target->sub = nullptr;
    }
    sub.targets.clear();
}

bool SubscriptionSet::ensure_live(Session& session, Subscription& sub, const NodeIds& ids, std::size_t value_index,
                                  const std::string& prefix, Clock::time_point deadline) {
    if (sub.state == Subscription::State::live) {
        return false;
    }
    // Whatever a lost subscription's items still deliver belongs to no one.
    detach(sub);
    UA_Client* client = session.client();
    const SubscriptionSettings& s = sub.settings;
    const UA_CreateSubscriptionRequest request = subscription_request(s);
    CallbackTarget* sub_target = new_target(&sub, 0);
    UA_CreateSubscriptionResponse created;
    UA_CreateSubscriptionResponse_init(&created);
    const UA_StatusCode sent =
        session.call(&created, &UA_TYPES[UA_TYPES_CREATESUBSCRIPTIONRESPONSE], deadline,
                     [&](UA_ClientAsyncServiceCallback callback, void* userdata, UA_UInt32* id) {
                         return UA_Client_Subscriptions_create_async(client, request, sub_target, on_status_change,
                                                                     on_delete, callback, userdata, id);
                     });
    const UA_StatusCode result = sent != UA_STATUSCODE_GOOD ? sent : created.responseHeader.serviceResult;
    const UA_UInt32 sub_id = created.subscriptionId;
    const double granted_publishing = created.revisedPublishingInterval;
    const double keep_alive_ms = created.revisedPublishingInterval * created.revisedMaxKeepAliveCount;
    UA_CreateSubscriptionResponse_clear(&created);
    session.check(result, prefix, "subscribe");

    sub.id = sub_id;
    sub.granted_publishing_ms = granted_publishing;
    sub.keep_alive_ms = keep_alive_ms;
    sub.granted_sampling_ms = s.sampling_ms;
    sub.granted_queue = s.queue_size;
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
            refused.push_back(Sample{i, status_reading(ids.status(i))});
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
        contexts.push_back(new_target(&sub, i));
        callbacks.push_back(on_data_change);
    }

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
            session.call(&response, &UA_TYPES[UA_TYPES_CREATEMONITOREDITEMSRESPONSE], deadline,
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
            // The settings granted to the value node's item, else the first accepted.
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
        session.check(monitor_result, prefix, "subscribe");
    }
    for (Sample& sample : refused) {
        sub.buffer.push_back(sample);
    }
    if (sub.state == Subscription::State::lost) {
        // Samples of the time between the loss and now may be missing.
        sub.remade_since_drain = true;
        sub.first_after_remake.assign(sub.nodes.size(), true);
    }
    sub.state = Subscription::State::live;
    sub.last_heard = Clock::now();
    return true;
}

void SubscriptionSet::on_client_gone() {
    for (auto& entry : subs_) {
        Subscription& sub = *entry.second;
        sub.targets.clear();
        if (sub.state == Subscription::State::live) {
            sub.state = Subscription::State::lost;
        }
    }
    targets_.clear();
}

void SubscriptionSet::after_call(UA_Client* client) {
    // A subscription nobody drains any more would only fill memory.
    const auto now = Clock::now();
    for (auto it = subs_.begin(); it != subs_.end();) {
        Subscription& sub = *it->second;
        if (std::chrono::duration<double>(now - sub.last_drain).count() < kLifetimeS) {
            ++it;
            continue;
        }
        if (client != nullptr && sub.state == Subscription::State::live) {
            UA_DeleteSubscriptionsRequest request;
            UA_DeleteSubscriptionsRequest_init(&request);
            request.subscriptionIds = &sub.id;
            request.subscriptionIdsSize = 1;
            // Not waited for: the server deletes it by its lifetime anyway.
            UA_Client_Subscriptions_delete_async(client, request, nullptr, nullptr, nullptr);
        }
        detach(sub);
        it = subs_.erase(it);
    }
    std::lock_guard<std::mutex> lock(stats_mutex_);
    stats_.clear();
    for (const auto& entry : subs_) {
        const Subscription& sub = *entry.second;
        stats_.push_back({sub.endpoint, sub.nodes.size(), sub.samples, sub.overflows, sub.resubscribed});
    }
}

std::vector<SubscriptionStats> SubscriptionSet::stats() const {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    return stats_;
}

void drain(UA_Client* client, Subscription& sub, Clock::time_point deadline) {
    // A server that never falls quiet (many nodes, short intervals) is
    // listened to for two publishing intervals at most: what comes later
    // belongs to the next call.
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

void check_silence(Session& session, Subscription& sub, Clock::time_point deadline) {
    const double silent_ms = std::chrono::duration<double, std::milli>(Clock::now() - sub.last_heard).count();
    if (silent_ms <= sub.keep_alive_ms + kSilenceMarginMs) {
        return;
    }
    UA_ReadValueId id;
    UA_ReadValueId_init(&id);
    id.nodeId = UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVERSTATUS_CURRENTTIME);
    id.attributeId = UA_ATTRIBUTEID_VALUE;
    UA_ReadRequest request;
    UA_ReadRequest_init(&request);
    request.nodesToRead = &id;
    request.nodesToReadSize = 1;
    UA_ReadResponse response;
    UA_ReadResponse_init(&response);
    const UA_StatusCode sent = session.service(&request, &UA_TYPES[UA_TYPES_READREQUEST], &response,
                                               &UA_TYPES[UA_TYPES_READRESPONSE], deadline);
    UA_ReadResponse_clear(&response);
    if (sent == UA_STATUSCODE_GOOD) {
        sub.last_heard = Clock::now();
        return;
    }
    // No answer: the connection is as good as gone. The session may live
    // on at the server, to be resumed.
    session.drop_connection();
    throw ConnectionLost{sent == UA_STATUSCODE_BADTIMEOUT ? UA_STATUSCODE_BADCONNECTIONCLOSED : sent};
}

}  // namespace norvane::live
