// The subscriptions of one session. We make them with plain service
// requests and run their publishing ourselves (the client library's own
// subscription layer neither republishes what a lost connection swallowed
// nor lets a caller see sequence numbers and keep-alives), so that a cut is
// recovered in one ordered list of steps: resume the session, republish
// what is missing, transfer to a new session, and only then make anew,
// reporting the gap.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "live_readings.hpp"
#include "live_session.hpp"

namespace norvane::live {

struct SubscriptionSettings {
    double sampling_ms = 100.0;
    double publishing_ms = 100.0;
    std::uint32_t queue_size = 100;
    int deadband_type = 0;  // 0 none, 1 absolute, 2 percent (the UA_DeadbandType values)
    double deadband = 0.0;
};

struct Sample {
    std::size_t node = 0;
    Reading reading;
    bool backfilled = false;  // read from the server's history, not sent by the subscription
};

// One field of an event, as a plain value (made without the interpreter lock).
struct FieldValue {
    enum class Kind { none, boolean, integer, real, time, text, bytes, node_id };
    Kind kind = Kind::none;
    std::int64_t integer = 0;  // a boolean, or any integer type
    double real = 0.0;         // a float or double, or a time in seconds since the Unix epoch
    std::string text;          // a string or localized text, bytes, or a node id's identifier part
    std::uint16_t ns = 0;      // a node id's namespace index
};

struct Event {
    std::vector<FieldValue> fields;  // in the order the caller asked for
    bool overflow = false;           // the server's note that its event queue overflowed
};

// What one notification message carries.
struct Batch {
    std::vector<Sample> samples;
    std::vector<Event> events;
};

// What an event subscription selects; absent for data subscriptions.
struct EventSettings {
    std::vector<std::string> fields;  // browse paths from BaseEventType, "/"-separated
    std::optional<std::uint16_t> min_severity;
};

// An interval in which changes may be missing.
struct Gap {
    std::optional<double> from;  // the last sample's source timestamp before the loss
    std::optional<double> to;    // the first sample's source timestamp after it
    const char* reason = "";     // "session lost", "subscription lost" or "notifications lost"
    std::size_t position = 0;    // where in the call's samples the first one after it stands
    std::size_t backfilled = 0;
    std::optional<std::string> backfill_status;
};

inline Gap open_gap_at(std::optional<double> from, const char* reason) {
    Gap gap;
    gap.from = from;
    gap.reason = reason;
    return gap;
}

struct Subscription {
    enum class State { unmade, live, lost };

    std::string endpoint;
    std::vector<NodeSpec> nodes;  // for events: the one node whose events are monitored
    SubscriptionSettings settings;
    std::optional<EventSettings> events_of;
    State state = State::unmade;
    const char* lost_reason = "session lost";
    std::uint32_t id = 0;  // on the server
    std::deque<Sample> buffer;
    std::deque<Event> events;
    std::size_t monitored = 0;  // items the server accepted
    double granted_sampling_ms = 0.0;
    double granted_publishing_ms = 0.0;
    std::uint32_t granted_queue = 0;
    double keep_alive_ms = 0.0;
    Clock::time_point last_drain = Clock::now();
    Clock::time_point last_heard = Clock::now();  // any answer of the server on this subscription
    std::uint64_t arrived = 0;                    // counts notifications, to tell a quiet socket

    // The publishing: the last notification handed on, those received (or
    // republished) but not yet in order, and the numbers still missing.
    std::uint32_t last_sequence = 0;
    std::map<std::uint32_t, Batch> held;
    std::vector<std::uint32_t> missing;
    bool transfer_pending = false;

    // Per node: the last sample handed on, and whether the next one is the
    // first of an item made again (the current value, maybe that very sample).
    std::vector<std::optional<Reading>> last;
    std::vector<bool> first_after_remake;
    std::optional<double> last_source_time;  // of the newest sample handed on

    // Since the last drain.
    bool remade = false;
    bool resumed = false;
    std::uint64_t republished = 0;
    std::vector<Gap> gaps;
    std::optional<Gap> open_gap;  // waits for its first sample after the loss

    // Totals for subscriptions().
    std::uint64_t samples = 0;
    std::uint64_t overflows = 0;
    std::uint64_t resubscribed = 0;
    std::uint64_t resumes = 0;
    std::uint64_t republished_total = 0;
    std::uint64_t gaps_total = 0;
};

struct SubscriptionStats {
    std::string endpoint;
    std::size_t nodes = 0;
    std::uint64_t samples = 0;
    std::uint64_t overflows = 0;
    std::uint64_t resubscribed = 0;
    std::uint64_t resumes = 0;
    std::uint64_t republished = 0;
    std::uint64_t gaps = 0;
};

class SubscriptionSet {
  public:
    SubscriptionSet();
    ~SubscriptionSet();

    Subscription& find_or_add(const std::string& key, const std::string& endpoint, const std::vector<NodeSpec>& nodes,
                              const SubscriptionSettings& settings, bool* added,
                              const std::optional<EventSettings>& events = std::nullopt);

    // Brings the subscription back to life, in this order: recover what a
    // resumed session's server still holds (republish), move it to a new
    // session (transfer), or make it (anew). Returns true when it was made
    // now. Nodes whose ids do not parse or that the server refuses get one
    // sample with that status.
    bool ensure_live(Session& session, Subscription& sub, const NodeIds& ids, std::size_t value_index,
                     const std::string& prefix, Clock::time_point deadline);
    // Keeps publish requests outstanding while subscriptions live.
    void keep_publishing(UA_Client* client);
    // Asks for the notifications that went missing and puts what arrived
    // in order; what the server no longer has becomes a gap.
    void settle(Session& session, Subscription& sub, const std::string& prefix, Clock::time_point deadline);

    // The session got a new connection (see Connected).
    void on_connected(Connected outcome);
    // The client was deleted: nothing made on it exists any more.
    void on_client_gone();
    // At the end of every call on the session: deletes subscriptions nobody
    // drains any more, and refreshes what subscriptions() shows.
    void after_call(UA_Client* client, double idle_limit_s);
    std::vector<SubscriptionStats> stats() const;

    // The publish loop's callback.
    void on_publish_response(UA_Client* client, const UA_PublishResponse& response);

  private:
    void make(Session& session, Subscription& sub, const NodeIds& ids, std::size_t value_index,
              const std::string& prefix, Clock::time_point deadline);
    // The monitored items of a subscription just made (or the event item).
    void add_items(Session& session, Subscription& sub, const NodeIds& ids, std::size_t value_index,
                   const std::string& prefix, Clock::time_point deadline);
    void monitor(Session& session, Subscription& sub, std::vector<UA_MonitoredItemCreateRequest>& items,
                 const std::vector<std::size_t>& item_node, std::size_t value_index, std::vector<Sample>& refused,
                 const std::string& prefix, Clock::time_point deadline);
    bool transfer(Session& session, Subscription& sub, const std::string& prefix, Clock::time_point deadline);
    void mark_lost(Subscription& sub, const char* reason);
    void hand_on(Subscription& sub, Batch& batch);
    void forget(Subscription& sub);

    std::map<std::string, std::unique_ptr<Subscription>> subs_;
    std::map<std::uint32_t, Subscription*> by_id_;
    std::vector<UA_SubscriptionAcknowledgement> acks_;
    int outstanding_ = 0;  // publish requests the server holds for us
    mutable std::mutex stats_mutex_;
    std::vector<SubscriptionStats> stats_;
};

// Pumps until the socket has been quiet for a moment: what the server had
// sent before this call has then arrived.
void drain(Session& session, SubscriptionSet& set, Subscription& sub, const std::string& prefix,
           Clock::time_point deadline);

// One call's listening on a live subscription: waits for the first
// notification of data items made now (the current values), or up to
// wait_ms for news when nothing is waiting; drains; checks a silence; and
// throws ConnectionLost when the server went away meanwhile, so that the
// call connects again and brings the subscription back.
void listen(Session& session, SubscriptionSet& set, Subscription& sub, bool made, double wait_ms,
            const std::string& prefix, Clock::time_point deadline);

// After a silence longer than the subscription's keep-alive period, asks the
// server for its time: a server that does not answer (stopped, or the link
// silently gone) is a lost connection, not a steady value.
void check_silence(Session& session, Subscription& sub, Clock::time_point deadline);

}  // namespace norvane::live
