/*
 * Makes the subscriptions of one session with plain CreateSubscription and CreateMonitoredItems
 * requests, and keeps each one's state (unmade, live, lost) in step with the connection.
 * ensure_live runs inside a Session::run body with the session's turn held: it tries a pending
 * transfer first and otherwise makes the subscription, with an open gap when it was lost.
 * on_connected and on_client_gone turn reconnects and deleted clients into lost or resumed
 * subscriptions, and after_call prunes undrained ones and rebuilds the stats snapshot. drain,
 * listen and check_silence pump the client for one call and turn a vanished server into
 * ConnectionLost, so that run reconnects and retries once. by_id_ holds, by server id, only the
 * subscriptions currently live on this client.
 */
#include "live_subscription.hpp"

#include <open62541/client_subscriptions.h>

#include <algorithm>
#include <cmath>

#include "live_events.hpp"

namespace norvane::live {

namespace {

// A subscription lives at least this long on the server without being
// drained, and is deleted here after the longer of this and the session
// timeout.
constexpr double kLifetimeS = 60.0;
// A drain ends once the socket has been quiet this long.
constexpr auto kQuiet = std::chrono::milliseconds(3);
// A silence this much longer than the keep-alive period is checked.
constexpr double kSilenceMarginMs = 500.0;

// Worked example: publishing 100 ms and a 60000 ms session timeout give a keep-alive count of
// ceil(1000/100) = 10 (one per second) and a lifetime count of max(30, ceil(60000/100)) = 600. At
// 2000 ms the keep-alive count is max(1, ceil(0.5)) = 1 and the lifetime count is max(3, 30) = 30.
// The server may revise all of these.
UA_CreateSubscriptionRequest subscription_request(const SubscriptionSettings& s, std::uint32_t session_timeout_ms) {
    UA_CreateSubscriptionRequest request;
    UA_CreateSubscriptionRequest_init(&request);
    request.requestedPublishingInterval = s.publishing_ms;
    // Keep-alives about once a second, and a lifetime that outlasts the
    // session's timeout, so that a resumed session still finds it.
    const double keep_alive = std::max(1.0, std::ceil(1000.0 / s.publishing_ms));
    const double lifetime_ms = std::max(kLifetimeS * 1000.0, static_cast<double>(session_timeout_ms));
    request.requestedMaxKeepAliveCount = static_cast<UA_UInt32>(keep_alive);
    // The specification asks for a lifetime count of at least three keep-alive counts, hence the
    // 3.0 factor.
    request.requestedLifetimeCount =
        static_cast<UA_UInt32>(std::max(3.0 * keep_alive, std::ceil(lifetime_ms / s.publishing_ms)));
    request.maxNotificationsPerPublish = 0;  // no limit: one answer takes a whole queue
    request.publishingEnabled = true;
    return request;
}

}  // namespace

SubscriptionSet::SubscriptionSet() = default;
SubscriptionSet::~SubscriptionSet() = default;

Subscription& SubscriptionSet::find_or_add(const std::string& key, const std::string& endpoint,
                                           const std::vector<NodeSpec>& nodes, const SubscriptionSettings& settings,
                                           bool* added, const std::optional<EventSettings>& events) {
    // operator[] inserts an empty pointer for a new key, so *added is true exactly when the key
    // was new. An existing entry keeps its first nodes and settings; the arguments are ignored
    // then.
    std::unique_ptr<Subscription>& slot = subs_[key];
    *added = !slot;
    if (!slot) {
        slot = std::make_unique<Subscription>();
        slot->endpoint = endpoint;
        slot->nodes = nodes;
        slot->settings = settings;
        slot->events_of = events;
        // Sized to the node count so that a node index, which is also an item's clientHandle,
        // indexes both vectors.
        slot->last.resize(nodes.size());
        slot->first_after_remake.assign(nodes.size(), false);
    }
    return *slot;
}

bool SubscriptionSet::ensure_live(Session& session, Subscription& sub, const NodeIds& ids, std::size_t value_index,
                                  const std::string& prefix, Clock::time_point deadline) {
    // Already live: nothing made now, so false.
    if (sub.state == Subscription::State::live) {
        return false;
    }
    // The flag is cleared before trying, so a failed transfer is not tried again; the subscription
    // is made anew below instead.
    if (sub.state == Subscription::State::lost && sub.transfer_pending) {
        sub.transfer_pending = false;
        if (transfer(session, sub, prefix, deadline)) {
            return false;
        }
    }
    // Read before make(), which sets the state to live.
    const bool again = sub.state == Subscription::State::lost;
    make(session, sub, ids, value_index, prefix, deadline);
    if (again) {
        // Each node's next sample is marked as the first of a remade item. A gap from the last
        // source time is opened only if mark_lost has not already opened one.
        sub.remade = true;
        sub.first_after_remake.assign(sub.nodes.size(), true);
        if (!sub.open_gap) {
            sub.open_gap = open_gap_at(sub.last_source_time, sub.lost_reason);
        }
    }
    return true;
}

void SubscriptionSet::make(Session& session, Subscription& sub, const NodeIds& ids, std::size_t value_index,
                           const std::string& prefix, Clock::time_point deadline) {
    const SubscriptionSettings& s = sub.settings;
    UA_CreateSubscriptionRequest request = subscription_request(s, session.settings().session_timeout_ms);
    UA_CreateSubscriptionResponse created;
    UA_CreateSubscriptionResponse_init(&created);
    UA_StatusCode result = session.service(&request, &UA_TYPES[UA_TYPES_CREATESUBSCRIPTIONREQUEST], &created,
                                           &UA_TYPES[UA_TYPES_CREATESUBSCRIPTIONRESPONSE], deadline);
    if (result == UA_STATUSCODE_GOOD) {
        result = created.responseHeader.serviceResult;
    }
    // The id and revised values are taken before the response is cleared. Example: a revised 100
    // ms with a keep-alive count of 10 gives keep_alive_ms = 1000.
    const UA_UInt32 sub_id = created.subscriptionId;
    sub.granted_publishing_ms = created.revisedPublishingInterval;
    sub.keep_alive_ms = created.revisedPublishingInterval * created.revisedMaxKeepAliveCount;
    UA_CreateSubscriptionResponse_clear(&created);
    // Throws on a bad status only after the response has been freed.
    session.check(result, prefix, "subscribe");

    // A new subscription starts its sequence numbering afresh, so the held, missing and monitored
    // bookkeeping of any earlier one is reset. Sampling and queue stay as asked until monitor()
    // records the revised values.
    sub.id = sub_id;
    sub.granted_sampling_ms = s.sampling_ms;
    sub.granted_queue = s.queue_size;
    sub.monitored = 0;
    sub.last_sequence = 0;
    sub.held.clear();
    sub.missing.clear();
    // Registered before its items are created and erased again if that fails.
    by_id_[sub_id] = &sub;
    try {
        add_items(session, sub, ids, value_index, prefix, deadline);
    } catch (...) {
        // Half made: its items may be partly on the server, and the next call
        // makes it anew. Left in place, both would feed this subscription's
        // sequence numbers, one update twice and others never.
        by_id_.erase(sub_id);
        // The session may have no client left when the failure was a lost connection; then nothing
        // is sent.
        if (UA_Client* client = session.client()) {
            UA_DeleteSubscriptionsRequest drop;
            UA_DeleteSubscriptionsRequest_init(&drop);
            UA_UInt32 id = sub_id;
            drop.subscriptionIds = &id;
            drop.subscriptionIdsSize = 1;
            // Not waited for: the call has already used its time.
            __UA_Client_AsyncService(client, &drop, &UA_TYPES[UA_TYPES_DELETESUBSCRIPTIONSREQUEST], nullptr,
                                     &UA_TYPES[UA_TYPES_DELETESUBSCRIPTIONSRESPONSE], nullptr, nullptr);
        }
        // The state stays unmade or lost, so the next call makes it again.
        throw;
    }
    // last_heard starts now, so check_silence measures from the making and not from an older loss.
    sub.state = Subscription::State::live;
    sub.last_heard = Clock::now();
    keep_publishing(session.client());
}

void SubscriptionSet::add_items(Session& session, Subscription& sub, const NodeIds& ids, std::size_t value_index,
                                const std::string& prefix, Clock::time_point deadline) {
    const SubscriptionSettings& s = sub.settings;
    std::vector<UA_MonitoredItemCreateRequest> items;
    std::vector<std::size_t> item_node;
    std::vector<Sample> refused;
    // An event subscription has one item, on node 0. If that item is refused the call fails,
    // instead of reporting a sample.
    if (sub.events_of) {
        // The op made sure the node id parses.
        items.push_back(event_item(*ids[0], *sub.events_of, s.queue_size));
        item_node.push_back(0);
        try {
            monitor(session, sub, items, item_node, 0, refused, prefix, deadline);
        } catch (...) {
            // The event item's request is cleared on both paths, after monitor() returns or
            // throws.
            UA_MonitoredItemCreateRequest_clear(&items[0]);
            throw;
        }
        UA_MonitoredItemCreateRequest_clear(&items[0]);
        if (!refused.empty()) {
            const UA_StatusCode status = refused.front().reading.status;
            refused.clear();
            throw NetworkError(prefix + "subscribe failed for endpoint " + sub.endpoint + ": " +
                               UA_StatusCode_name(status));
        }
    } else {
        // One filter is shared by every item and borrowed by each. It must outlive the monitor()
        // call below. STATUSVALUE reports changes of status or value, not of the timestamp alone.
        UA_DataChangeFilter filter;
        UA_DataChangeFilter_init(&filter);
        filter.trigger = UA_DATACHANGETRIGGER_STATUSVALUE;
        filter.deadbandType = static_cast<UA_UInt32>(s.deadband_type);
        filter.deadbandValue = s.deadband;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // An id that did not parse gets one sample with its parse status and no item.
            // item_node maps an item's position back to its node, since skipped nodes shift
            // positions.
            if (!ids[i]) {
                refused.push_back(Sample{i, status_reading(ids.status(i))});
                continue;
            }
            UA_MonitoredItemCreateRequest item = UA_MonitoredItemCreateRequest_default(*ids[i]);
            // The node index comes back as the clientHandle of each notification.
            item.requestedParameters.clientHandle = static_cast<UA_UInt32>(i);
            item.requestedParameters.samplingInterval = s.sampling_ms;
            item.requestedParameters.queueSize = s.queue_size;
            item.requestedParameters.discardOldest = true;
            // deadband_type 0 means no filter is attached.
            if (s.deadband_type != 0) {
                // Borrowed: encoded with the request, never freed through it.
                UA_ExtensionObject_setValueNoDelete(&item.requestedParameters.filter, &filter,
                                                    &UA_TYPES[UA_TYPES_DATACHANGEFILTER]);
            }
            items.push_back(item);
            item_node.push_back(i);
        }
        monitor(session, sub, items, item_node, value_index, refused, prefix, deadline);
    }
    // Refusals are appended to the buffer in node order, whether they came from parsing or from
    // the server.
    std::sort(refused.begin(), refused.end(), [](const Sample& a, const Sample& b) { return a.node < b.node; });
    for (Sample& sample : refused) {
        sub.buffer.push_back(sample);
    }
}

void SubscriptionSet::monitor(Session& session, Subscription& sub, std::vector<UA_MonitoredItemCreateRequest>& items,
                              const std::vector<std::size_t>& item_node, std::size_t value_index,
                              std::vector<Sample>& refused, const std::string& prefix, Clock::time_point deadline) {
    // In batches the server accepts, results in the nodes' order.
    const std::uint32_t limit = items.empty() ? 0 : session.limits(deadline).max_monitored_items_per_call;
    const std::size_t batch = limit == 0 ? items.size() : limit;
    bool granted_from_value_node = false;
    for (std::size_t start = 0; start < items.size(); start += batch) {
        const std::size_t count = std::min(batch, items.size() - start);
        UA_CreateMonitoredItemsRequest monitor;
        UA_CreateMonitoredItemsRequest_init(&monitor);
        monitor.subscriptionId = sub.id;
        monitor.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
        monitor.itemsToCreate = &items[start];
        monitor.itemsToCreateSize = count;
        UA_CreateMonitoredItemsResponse response;
        UA_CreateMonitoredItemsResponse_init(&response);
        UA_StatusCode monitored = session.service(&monitor, &UA_TYPES[UA_TYPES_CREATEMONITOREDITEMSREQUEST], &response,
                                                  &UA_TYPES[UA_TYPES_CREATEMONITOREDITEMSRESPONSE], deadline);
        if (monitored == UA_STATUSCODE_GOOD) {
            monitored = response.responseHeader.serviceResult;
        }
        // Results are matched to items by position, so a count that differs from the batch fails
        // the whole batch.
        if (monitored == UA_STATUSCODE_GOOD && response.resultsSize != count) {
            monitored = UA_STATUSCODE_BADUNEXPECTEDERROR;
        }
        if (monitored == UA_STATUSCODE_GOOD) {
            // The settings granted to the value node's item, else the first accepted.
            for (std::size_t k = 0; k < count; ++k) {
                const UA_MonitoredItemCreateResult& r = response.results[k];
                const std::size_t node = item_node[start + k];
                if (r.statusCode != UA_STATUSCODE_GOOD) {
                    refused.push_back(Sample{node, status_reading(r.statusCode)});
                    continue;
                }
                ++sub.monitored;
                // Each accepted item overwrites the granted values until the value node's own item
                // has supplied them; after that they stay fixed.
                if (!granted_from_value_node) {
                    sub.granted_sampling_ms = r.revisedSamplingInterval;
                    sub.granted_queue = r.revisedQueueSize;
                    granted_from_value_node = node == value_index;
                }
            }
        }
        UA_CreateMonitoredItemsResponse_clear(&response);
        // Cleared first, so check() can throw without leaking. Items created by earlier batches
        // are removed when make() deletes the subscription.
        session.check(monitored, prefix, "subscribe");
    }
}

// sendInitialValues is false because last, held and last_sequence carry on from before. The
// transfer counts as done only when the transport, the service and the single result are all Good.
bool SubscriptionSet::transfer(Session& session, Subscription& sub, const std::string& prefix,
                               Clock::time_point deadline) {
    UA_TransferSubscriptionsRequest request;
    UA_TransferSubscriptionsRequest_init(&request);
    UA_UInt32 id = sub.id;
    request.subscriptionIds = &id;
    request.subscriptionIdsSize = 1;
    request.sendInitialValues = false;
    UA_TransferSubscriptionsResponse response;
    UA_TransferSubscriptionsResponse_init(&response);
    const UA_StatusCode sent = session.service(&request, &UA_TYPES[UA_TYPES_TRANSFERSUBSCRIPTIONSREQUEST], &response,
                                               &UA_TYPES[UA_TYPES_TRANSFERSUBSCRIPTIONSRESPONSE], deadline);
    bool moved = sent == UA_STATUSCODE_GOOD && response.responseHeader.serviceResult == UA_STATUSCODE_GOOD &&
                 response.resultsSize == 1 && response.results[0].statusCode == UA_STATUSCODE_GOOD;
    if (moved) {
        // What the server sent the old session and kept: asked for again.
        const UA_TransferResult& r = response.results[0];
        // Example: last_sequence 41, held {43}, available {40, 42, 43, 44} puts 42 and 44 into
        // missing for settle() to republish.
        for (std::size_t i = 0; i < r.availableSequenceNumbersSize; ++i) {
            const std::uint32_t n = r.availableSequenceNumbers[i];
            if (n > sub.last_sequence && sub.held.count(n) == 0) {
                sub.missing.push_back(n);
            }
        }
        sub.state = Subscription::State::live;
        sub.resumed = true;
        ++sub.resumes;
        sub.open_gap.reset();
        sub.last_heard = Clock::now();
        by_id_[sub.id] = &sub;
    }
    UA_TransferSubscriptionsResponse_clear(&response);
    // Only a timeout or a status that is_connection_loss accepts is thrown through check(). Any
    // other failure returns false, and ensure_live makes the subscription anew.
    if (sent == UA_STATUSCODE_BADTIMEOUT || is_connection_loss(sent)) {
        session.check(sent, prefix, "transfer");
    }
    if (moved) {
        keep_publishing(session.client());
    }
    return moved;
}

// Only a live subscription changes. held is a std::map, so batches are handed on in ascending
// sequence order before the state turns lost.
void SubscriptionSet::mark_lost(Subscription& sub, const char* reason) {
    if (sub.state != Subscription::State::live) {
        return;
    }
    // What arrived before the loss is handed on; holes in it are part of the loss.
    while (!sub.held.empty()) {
        auto first = sub.held.begin();
        hand_on(sub, first->second);
        sub.held.erase(first);
    }
    sub.missing.clear();
    sub.state = Subscription::State::lost;
    sub.lost_reason = reason;
    by_id_.erase(sub.id);
    if (!sub.open_gap) {
        sub.open_gap = open_gap_at(sub.last_source_time, reason);
    }
}

// Publish requests and acknowledgements belonged to the old connection, so none are counted as
// outstanding. Outcomes already and first leave the subscriptions as they are.
void SubscriptionSet::on_connected(Connected outcome) {
    // The requests of the old connection are gone with it.
    outstanding_ = 0;
    acks_.clear();
    for (auto& entry : subs_) {
        Subscription& sub = *entry.second;
        if (sub.state != Subscription::State::live) {
            continue;
        }
        if (outcome == Connected::resumed) {
            // The session kept the subscription; what it sent into the lost
            // connection is republished once the next answers show the hole.
            sub.resumed = true;
            ++sub.resumes;
            // Reset so that check_silence does not count the time spent reconnecting.
            sub.last_heard = Clock::now();
        } else if (outcome == Connected::new_session) {
            mark_lost(sub, "session lost");
            // The old session may still hold it on the server, so the next ensure_live tries a
            // transfer before making it anew.
            sub.transfer_pending = true;
        }
    }
}

// No transfer is tried: the client and the session the subscriptions lived on are gone. by_id_ is
// cleared as well, for the entries mark_lost skips.
void SubscriptionSet::on_client_gone() {
    outstanding_ = 0;
    acks_.clear();
    for (auto& entry : subs_) {
        mark_lost(*entry.second, "session lost");
        entry.second->transfer_pending = false;
    }
    by_id_.clear();
}

void SubscriptionSet::after_call(UA_Client* client, double idle_limit_s) {
    // A subscription nobody drains any more would only fill memory.
    const auto now = Clock::now();
    // Example: an idle limit of 30 s still keeps subscriptions 60 s; an idle limit of 300 s keeps
    // them 300 s.
    const double limit = std::max(kLifetimeS, idle_limit_s);
    for (auto it = subs_.begin(); it != subs_.end();) {
        Subscription& sub = *it->second;
        if (std::chrono::duration<double>(now - sub.last_drain).count() < limit) {
            ++it;
            continue;
        }
        // A delete is asked for only when a client exists and the subscription is live on it. The
        // entry is dropped here in every case.
        if (client != nullptr && sub.state == Subscription::State::live) {
            UA_DeleteSubscriptionsRequest request;
            UA_DeleteSubscriptionsRequest_init(&request);
            request.subscriptionIds = &sub.id;
            request.subscriptionIdsSize = 1;
            // Not waited for: the server deletes it by its lifetime anyway.
            __UA_Client_AsyncService(client, &request, &UA_TYPES[UA_TYPES_DELETESUBSCRIPTIONSREQUEST], nullptr,
                                     &UA_TYPES[UA_TYPES_DELETESUBSCRIPTIONSRESPONSE], nullptr, nullptr);
        }
        by_id_.erase(sub.id);
        it = subs_.erase(it);
    }
    // Rebuilt under the lock, so stats() from any thread gets a whole copy without the session's
    // turn.
    std::lock_guard<std::mutex> lock(stats_mutex_);
    stats_.clear();
    for (const auto& entry : subs_) {
        const Subscription& sub = *entry.second;
        stats_.push_back({sub.endpoint, sub.nodes.size(), sub.samples, sub.overflows, sub.resubscribed, sub.resumes,
                          sub.republished_total, sub.gaps_total});
    }
}

std::vector<SubscriptionStats> SubscriptionSet::stats() const {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    return stats_;
}

void drain(Session& session, SubscriptionSet& set, Subscription& sub, const std::string& prefix,
           Clock::time_point deadline) {
    // A server that never falls quiet (many nodes, short intervals) is
    // listened to for two publishing intervals at most: what comes later
    // belongs to the next call.
    UA_Client* client = session.client();
    set.keep_publishing(client);
    auto quiet_since = Clock::now();
    // Example: a granted 100 ms interval listens 200 ms at most, and a granted 2 ms interval 10
    // ms, both bounded by the deadline.
    const auto longest = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(std::max(10.0, 2.0 * sub.granted_publishing_ms)));
    const Clock::time_point until = std::min(deadline, quiet_since + longest);
    std::uint64_t seen = sub.arrived;
    while (Clock::now() < until) {
        // Each pass pumps one millisecond. An arrival restarts the quiet period; kQuiet (3 ms)
        // with no arrival ends the loop.
        iterate(client, 1);
        if (sub.arrived != seen) {
            seen = sub.arrived;
            quiet_since = Clock::now();
        } else if (Clock::now() - quiet_since >= kQuiet) {
            break;
        }
    }
    // Puts what arrived in order and asks for what is missing.
    set.settle(session, sub, prefix, deadline);
}

void listen(Session& session, SubscriptionSet& set, Subscription& sub, bool made, double wait_ms,
            const std::string& prefix, Clock::time_point deadline) {
    set.keep_publishing(session.client());
    const std::uint64_t before = sub.arrived;
    auto news = [&sub, before] { return sub.arrived != before; };
    // A data subscription made now waits, up to the deadline, for its first notification. A
    // subscription with no accepted items does not wait.
    if (made && sub.monitored > 0 && !sub.events_of) {
        pump_until(session.client(), deadline, news);
    } else if (wait_ms > 0.0 && sub.buffer.empty() && sub.events.empty()) {
        const auto wait =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(wait_ms));
        pump_until(session.client(), std::min(deadline, Clock::now() + wait), news);
    }
    drain(session, set, sub, prefix, deadline);
    // A subscription made in this call has just been heard from, so only older ones are checked.
    if (!made) {
        check_silence(session, sub, deadline);
    }
    // Turns a loss noticed while pumping into ConnectionLost, so Session::run reconnects and runs
    // the body once more.
    if (!session.connected_now()) {
        throw ConnectionLost{UA_STATUSCODE_BADCONNECTIONCLOSED};
    }
}

void check_silence(Session& session, Subscription& sub, Clock::time_point deadline) {
    const double silent_ms = std::chrono::duration<double, std::milli>(Clock::now() - sub.last_heard).count();
    // Example: a keep-alive period of 1000 ms allows 1500 ms of silence before asking.
    if (silent_ms <= sub.keep_alive_ms + kSilenceMarginMs) {
        return;
    }
    UA_DataValue time;
    UA_DataValue_init(&time);
    // The probe's value is thrown away; only whether the server answers counts.
    const UA_StatusCode sent = session.read_one(UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVERSTATUS_CURRENTTIME),
                                                UA_ATTRIBUTEID_VALUE, &time, deadline);
    UA_DataValue_clear(&time);
    if (sent == UA_STATUSCODE_GOOD) {
        sub.last_heard = Clock::now();
        return;
    }
    // No answer: the connection is as good as gone. The session may live
    // on at the server, to be resumed.
    session.drop_connection();
    // The connection is dropped here before throwing. A timed-out probe is reported as
    // BadConnectionClosed; any other failure keeps its own status.
    throw ConnectionLost{sent == UA_STATUSCODE_BADTIMEOUT ? UA_STATUSCODE_BADCONNECTIONCLOSED : sent};
}

}  // namespace norvane::live
