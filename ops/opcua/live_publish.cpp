// The publish loop of a session's subscriptions: publish requests kept
// outstanding, answers put in sequence order, what a lost connection
// swallowed asked for again (Republish), acknowledgements sent back.
#include <algorithm>

#include "live_events.hpp"
#include "live_subscription.hpp"

namespace norvane::live {

namespace {

// Publish requests the server may hold for us: enough that a subscription
// never waits for the next one, few enough for any server's limit.
constexpr int kMostOutstanding = 4;
// How long the server may hold one before answering with a time-out.
constexpr UA_UInt32 kPublishHintMs = 10 * 60 * 1000;

const UA_DataChangeNotification* data_changes(const UA_ExtensionObject& e) {
    if ((e.encoding == UA_EXTENSIONOBJECT_DECODED || e.encoding == UA_EXTENSIONOBJECT_DECODED_NODELETE) &&
        e.content.decoded.type == &UA_TYPES[UA_TYPES_DATACHANGENOTIFICATION]) {
        return static_cast<const UA_DataChangeNotification*>(e.content.decoded.data);
    }
    return nullptr;
}

const UA_StatusChangeNotification* status_change(const UA_ExtensionObject& e) {
    if ((e.encoding == UA_EXTENSIONOBJECT_DECODED || e.encoding == UA_EXTENSIONOBJECT_DECODED_NODELETE) &&
        e.content.decoded.type == &UA_TYPES[UA_TYPES_STATUSCHANGENOTIFICATION]) {
        return static_cast<const UA_StatusChangeNotification*>(e.content.decoded.data);
    }
    return nullptr;
}

// What one notification message carries, in the order the server sent it;
// *lost is set when it says the subscription ended on the server.
Batch batch_of(const UA_NotificationMessage& message, const Subscription& sub, bool* lost) {
    Batch batch;
    const std::size_t nodes = sub.nodes.size();
    for (std::size_t i = 0; i < message.notificationDataSize; ++i) {
        const UA_ExtensionObject& data = message.notificationData[i];
        if (const UA_DataChangeNotification* changes = data_changes(data)) {
            for (std::size_t k = 0; k < changes->monitoredItemsSize; ++k) {
                const UA_MonitoredItemNotification& item = changes->monitoredItems[k];
                if (item.clientHandle < nodes) {
                    batch.samples.push_back(Sample{item.clientHandle, to_reading(item.value)});
                }
            }
        } else if (const UA_EventNotificationList* list = event_list(data)) {
            const std::size_t wanted = sub.events_of ? sub.events_of->fields.size() : 0;
            for (std::size_t k = 0; k < list->eventsSize; ++k) {
                const UA_EventFieldList& fields = list->events[k];
                const UA_NodeId overflow_type = UA_NODEID_NUMERIC(0, UA_NS0ID_EVENTQUEUEOVERFLOWEVENTTYPE);
                auto is_overflow_type = [&overflow_type](const UA_Variant& v) {
                    return UA_Variant_hasScalarType(&v, &UA_TYPES[UA_TYPES_NODEID]) &&
                           UA_NodeId_equal(static_cast<const UA_NodeId*>(v.data), &overflow_type);
                };
                Event event;
                // Some servers send the overflow event with its type as the
                // only field, whatever was selected.
                const bool bare_overflow =
                    wanted != 0 && fields.eventFieldsSize == 1 && is_overflow_type(fields.eventFields[0]);
                for (std::size_t f = 0; f < wanted; ++f) {
                    if (bare_overflow) {
                        event.fields.push_back(sub.events_of->fields[f] == "EventType"
                                                   ? field_value(fields.eventFields[0])
                                                   : FieldValue{});
                    } else {
                        event.fields.push_back(f < fields.eventFieldsSize ? field_value(fields.eventFields[f])
                                                                          : FieldValue{});
                    }
                }
                event.overflow =
                    bare_overflow || (wanted < fields.eventFieldsSize && is_overflow_type(fields.eventFields[wanted]));
                batch.events.push_back(std::move(event));
            }
        } else if (const UA_StatusChangeNotification* change = status_change(data)) {
            if (UA_StatusCode_isBad(change->status)) {
                *lost = true;
            }
        }
    }
    return batch;
}

// The same measurement: equal value and quality, and an equal source
// timestamp (without one, two samples are never taken for the same).
bool same_measurement(const Reading& a, const Reading& b) {
    return a.status == b.status && a.has_number == b.has_number && (!a.has_number || a.value == b.value) &&
           a.source_time && b.source_time && *a.source_time == *b.source_time;
}

void answer(UA_Client* client, void* userdata, UA_UInt32, void* response) {
    static_cast<SubscriptionSet*>(userdata)->on_publish_response(client, *static_cast<UA_PublishResponse*>(response));
}

// Numbers after `after` and before `before` that are neither held nor missing yet.
void note_missing(Subscription& sub, std::uint32_t after, std::uint32_t before) {
    for (std::uint32_t n = after + 1; n < before; ++n) {
        if (sub.held.count(n) == 0 && std::find(sub.missing.begin(), sub.missing.end(), n) == sub.missing.end()) {
            sub.missing.push_back(n);
        }
    }
}

}  // namespace

void SubscriptionSet::keep_publishing(UA_Client* client) {
    if (client == nullptr || by_id_.empty()) {
        return;
    }
    while (outstanding_ < kMostOutstanding) {
        UA_PublishRequest request;
        UA_PublishRequest_init(&request);
        request.requestHeader.timeoutHint = kPublishHintMs;
        request.subscriptionAcknowledgements = acks_.data();
        request.subscriptionAcknowledgementsSize = acks_.size();
        UA_UInt32 id = 0;
        const UA_StatusCode sent = __UA_Client_AsyncService(client, &request, &UA_TYPES[UA_TYPES_PUBLISHREQUEST],
                                                            answer, &UA_TYPES[UA_TYPES_PUBLISHRESPONSE], this, &id);
        if (sent != UA_STATUSCODE_GOOD) {
            return;
        }
        acks_.clear();
        ++outstanding_;
    }
}

void SubscriptionSet::on_publish_response(UA_Client* client, const UA_PublishResponse& response) {
    outstanding_ = std::max(0, outstanding_ - 1);
    const UA_StatusCode status = response.responseHeader.serviceResult;
    if (status != UA_STATUSCODE_GOOD) {
        // A closed channel, a lost session, no subscription left: whoever
        // runs next finds out and recovers; asking again here would only loop.
        return;
    }
    const UA_NotificationMessage& message = response.notificationMessage;
    auto found = by_id_.find(response.subscriptionId);
    if (found == by_id_.end()) {
        // A subscription given up on: the server may forget the message.
        if (message.notificationDataSize > 0) {
            acks_.push_back({response.subscriptionId, message.sequenceNumber});
        }
        keep_publishing(client);
        return;
    }
    Subscription& sub = *found->second;
    sub.last_heard = Clock::now();
    const std::uint32_t number = message.sequenceNumber;
    if (message.notificationDataSize == 0) {
        // A keep-alive names the number the next notification will have:
        // anything before it that never came went into a lost connection.
        note_missing(sub, sub.last_sequence, number);
    } else {
        acks_.push_back({sub.id, number});
        ++sub.arrived;
        if (number > sub.last_sequence && sub.held.count(number) == 0) {
            bool lost = false;
            sub.held.emplace(number, batch_of(message, sub, &lost));
            sub.missing.erase(std::remove(sub.missing.begin(), sub.missing.end(), number), sub.missing.end());
            note_missing(sub, sub.last_sequence, number);
            if (lost) {
                mark_lost(sub, "subscription lost");
                keep_publishing(client);
                return;
            }
        }
    }
    // What is in order now goes on; a hole waits for the call's settle().
    while (!sub.held.empty() && sub.held.begin()->first == sub.last_sequence + 1) {
        hand_on(sub, sub.held.begin()->second);
        sub.last_sequence = sub.held.begin()->first;
        sub.held.erase(sub.held.begin());
    }
    keep_publishing(client);
}

void SubscriptionSet::settle(Session& session, Subscription& sub, const std::string& prefix,
                             Clock::time_point deadline) {
    if (sub.state != Subscription::State::live) {
        return;
    }
    std::sort(sub.missing.begin(), sub.missing.end());
    std::vector<std::uint32_t> gone;
    for (const std::uint32_t number : std::vector<std::uint32_t>(sub.missing)) {
        UA_RepublishRequest request;
        UA_RepublishRequest_init(&request);
        request.subscriptionId = sub.id;
        request.retransmitSequenceNumber = number;
        UA_RepublishResponse response;
        UA_RepublishResponse_init(&response);
        const UA_StatusCode sent = session.service(&request, &UA_TYPES[UA_TYPES_REPUBLISHREQUEST], &response,
                                                   &UA_TYPES[UA_TYPES_REPUBLISHRESPONSE], deadline);
        const UA_StatusCode result = sent != UA_STATUSCODE_GOOD ? sent : response.responseHeader.serviceResult;
        if (result == UA_STATUSCODE_GOOD) {
            bool lost = false;
            sub.held[number] = batch_of(response.notificationMessage, sub, &lost);
            ++sub.republished;
            ++sub.republished_total;
            acks_.push_back({sub.id, number});
        }
        UA_RepublishResponse_clear(&response);
        if (sent == UA_STATUSCODE_BADTIMEOUT || is_connection_loss(sent)) {
            session.check(sent, prefix, "republish");  // the call connects again and retries
        }
        if (result != UA_STATUSCODE_GOOD) {
            gone.push_back(number);  // BadMessageNotAvailable, or nothing the server can give
        }
        sub.missing.erase(std::remove(sub.missing.begin(), sub.missing.end(), number), sub.missing.end());
    }
    // In order again; a message the server no longer has is a gap right
    // where it stood.
    while (!sub.held.empty()) {
        const std::uint32_t next = sub.last_sequence + 1;
        auto held = sub.held.find(next);
        if (held != sub.held.end()) {
            hand_on(sub, held->second);
            sub.held.erase(held);
            sub.last_sequence = next;
            continue;
        }
        if (!sub.open_gap) {
            sub.open_gap = open_gap_at(sub.last_source_time, "notifications lost");
        }
        // Past the hole, to the next message there is.
        sub.last_sequence = sub.held.begin()->first - 1;
    }
    // Lost at the end, with nothing after them yet.
    std::sort(gone.begin(), gone.end());
    for (const std::uint32_t number : gone) {
        if (number == sub.last_sequence + 1) {
            if (!sub.open_gap) {
                sub.open_gap = open_gap_at(sub.last_source_time, "notifications lost");
            }
            sub.last_sequence = number;
        }
    }
}

void SubscriptionSet::hand_on(Subscription& sub, Batch& batch) {
    for (Event& event : batch.events) {
        if (sub.open_gap) {
            sub.open_gap->position = sub.events.size();
            sub.gaps.push_back(*sub.open_gap);
            ++sub.gaps_total;
            sub.open_gap.reset();
        }
        sub.events.push_back(std::move(event));
    }
    batch.events.clear();
    for (Sample& sample : batch.samples) {
        const std::size_t node = sample.node;
        if (sub.first_after_remake[node]) {
            sub.first_after_remake[node] = false;
            // A subscription made again starts with the current value; when
            // that is what was last handed on, it is no new sample.
            if (sub.last[node] && same_measurement(*sub.last[node], sample.reading)) {
                continue;
            }
        }
        sub.last[node] = sample.reading;
        if (sample.reading.source_time) {
            sub.last_source_time = sample.reading.source_time;
        }
        if (sub.open_gap) {
            sub.open_gap->to = sample.reading.source_time;
            sub.open_gap->position = sub.buffer.size();
            sub.gaps.push_back(*sub.open_gap);
            ++sub.gaps_total;
            sub.open_gap.reset();
        }
        sub.buffer.push_back(std::move(sample));
    }
    batch.samples.clear();
}

}  // namespace norvane::live
