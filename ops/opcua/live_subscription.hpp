// The subscriptions of one session: made on the server, filled by the
// client's callbacks between and during calls, drained by the subscription
// op, and made again in one place when they were lost.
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
};

// What a callback of the client points at. The client may call back into
// one until it is deleted, so the set owns them for as long; a subscription
// made again or dropped only detaches its own.
struct CallbackTarget;

struct Subscription {
    enum class State { unmade, live, lost };

    std::string endpoint;
    std::vector<NodeSpec> nodes;
    SubscriptionSettings settings;
    State state = State::unmade;
    bool remade_since_drain = false;  // lost and made again since the last drain
    std::uint32_t id = 0;             // on the server
    std::deque<Sample> buffer;        // arrived, not yet handed out
    std::vector<CallbackTarget*> targets;
    std::size_t monitored = 0;  // items the server accepted
    double granted_sampling_ms = 0.0;
    double granted_publishing_ms = 0.0;
    std::uint32_t granted_queue = 0;
    Clock::time_point last_drain = Clock::now();
    std::uint64_t arrived = 0;  // counts callbacks, to tell a quiet socket
    // When the server was last heard from on this subscription, and how
    // long it may stay silent (its keep-alive period): a silence longer than
    // that is checked with a request of our own.
    Clock::time_point last_heard = Clock::now();
    double keep_alive_ms = 0.0;
    // Per node: the last sample put in the buffer, and whether the next one
    // is the first of an item made again (the current value, which may be
    // that very sample once more).
    std::vector<std::optional<Reading>> last;
    std::vector<bool> first_after_remake;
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

class SubscriptionSet {
  public:
    SubscriptionSet();
    ~SubscriptionSet();

    Subscription& find_or_add(const std::string& key, const std::string& endpoint, const std::vector<NodeSpec>& nodes,
                              const SubscriptionSettings& settings);

    // Makes the subscription on the session's client unless it is live:
    // the first time, or again after it was lost. Returns true when it was
    // made now. Nodes whose ids do not parse or that the server refuses get
    // one sample with that status.
    bool ensure_live(Session& session, Subscription& sub, const NodeIds& ids, std::size_t value_index,
                     const std::string& prefix, Clock::time_point deadline);

    // The client was deleted: nothing made on it exists any more.
    void on_client_gone();
    // At the end of every call on the session: deletes subscriptions nobody
    // drains any more, and refreshes what subscriptions() shows.
    void after_call(UA_Client* client);
    std::vector<SubscriptionStats> stats() const;

  private:
    CallbackTarget* new_target(Subscription* sub, std::size_t node);
    void detach(Subscription& sub);

    std::map<std::string, std::unique_ptr<Subscription>> subs_;
    std::vector<std::unique_ptr<CallbackTarget>> targets_;
    mutable std::mutex stats_mutex_;
    std::vector<SubscriptionStats> stats_;
};

// Pumps until the socket has been quiet for a moment: what the server had
// sent before this call is then in the buffer.
void drain(UA_Client* client, Subscription& sub, Clock::time_point deadline);

// After a silence longer than the subscription's keep-alive period, asks the
// server for its time: a server that does not answer (stopped, or the link
// silently gone) is a lost connection, not a steady value.
void check_silence(Session& session, Subscription& sub, Clock::time_point deadline);

}  // namespace norvane::live
