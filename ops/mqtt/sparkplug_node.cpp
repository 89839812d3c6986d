#include "sparkplug_node.hpp"

#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>

#include "mqtt_client.hpp"
#include "sparkplug.hpp"

namespace norvane::mqtt {

namespace sp = sparkplug;

namespace {

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::int32_t quality_of(std::uint32_t status) {
    switch (status & 0xc0000000u) {
        case 0:
            return sp::kGood;
        case 0x40000000u:
            return sp::kUncertain;
        default:
            return sp::kBad;
    }
}

struct Sample {
    std::optional<double> value;
    std::int32_t quality = sp::kGood;
    std::uint64_t timestamp = 0;
};

struct Metric {
    std::uint64_t alias = 0;
    Sample last;
};

struct Device {
    std::unordered_map<std::string, Metric> metrics;  // by name
    std::vector<std::string> names;                   // in birth order
    bool reborn = false;                              // a DBIRTH is owed (a new metric appeared)
};

// One call's readings of one device, waiting for a session or acknowledgement.
struct Data {
    std::string device;
    std::vector<std::pair<std::uint64_t, Sample>> samples;  // by alias
    std::size_t bytes = 0;
    bool historical = false;
    MQTTAsync_token token = 0;
    std::uint64_t spool_id = 0;  // its record in the spool file, with a spool
};

}  // namespace

// Under the connection's call_mu.
struct SparkplugNode {
    std::map<std::string, Device> devices;
    std::uint64_t next_alias = 1;
    std::uint64_t born_session = 0;  // the session whose births went out; 0: none yet
    std::uint64_t seq = 0;
    // Data whose DDATA is not out yet. The library buffers messages already
    // encoded, with the sequence numbers of the session that made them; data
    // held while the broker (or the primary host) is away has to go out after
    // the next session's births, numbered in that session, so it waits here.
    std::deque<Data> held;
    // Sent, not yet acknowledged: sent again in the next session if the
    // connection breaks first.
    std::deque<Data> in_flight;
    std::size_t bytes = 0;  // of held and in_flight
    std::uint64_t dropped = 0;
    int qos = 1;  // of DDATA, as the last call asked
};

std::string node_topic(const Settings& s, const char* type) {
    return std::string(sp::kNamespace) + '/' + s.group_id + '/' + type + '/' + s.edge_node_id;
}

namespace {

// A session's birth and death name it by this metric.
sp::Metric bd_seq_metric(std::uint64_t bd_seq) {
    sp::Metric bd;
    bd.name = sp::kBdSeq;
    bd.datatype = sp::kInt64;
    bd.value = static_cast<std::int64_t>(bd_seq);
    return bd;
}

}  // namespace

std::string death_certificate(std::uint64_t bd_seq) {
    sp::Payload p;
    p.timestamp = now_ms();
    p.metrics.push_back(bd_seq_metric(bd_seq));
    return sp::encode(p);
}

void node_message(Connection& c, const Incoming& in) {
    const auto topic = sp::parse_topic(in.topic);
    if (!topic) {
        return;
    }
    if (topic->type == "STATE") {
        if (topic->edge == c.s_.primary_host_id) {
            {
                std::lock_guard<std::mutex> lock(c.mu);
                c.primary_online = sp::state_online(in.payload);
            }
            c.cv.notify_all();
        }
        return;
    }
    if (topic->type != "NCMD") {
        return;
    }
    const auto payload = sp::decode(in.payload);
    if (!payload) {
        return;
    }
    for (const sp::Metric& m : payload->metrics) {
        const auto* yes = std::get_if<bool>(&m.value);
        if (m.name && *m.name == sp::kRebirth && yes != nullptr && *yes) {
            {
                std::lock_guard<std::mutex> lock(c.mu);
                c.rebirth_requested = true;
            }
            c.cv.notify_all();
        }
    }
}

namespace {

sp::Metric birth_metric(const std::string& name, std::uint64_t alias, const Sample& s) {
    sp::Metric m;
    m.name = name;
    m.alias = alias;
    m.timestamp = s.timestamp;
    m.datatype = sp::kDouble;
    m.quality = s.quality;
    if (s.value) {
        m.value = *s.value;
    } else {
        m.is_null = true;
    }
    return m;
}

class NodeSender {
  public:
    NodeSender(Connection& c, SparkplugNode& n, int qos) : c_(c), n_(n), qos_(qos) {}

    bool send(const char* type, const std::string& device, sp::Payload& p, int qos, MQTTAsync_token* token) {
        p.seq = n_.seq;
        std::string topic = node_topic(c_.s_, type);
        if (!device.empty()) {
            topic += '/' + device;
        }
        if (c_.send(topic, sp::encode(p), qos, false, token) != MQTTASYNC_SUCCESS) {
            return false;  // the connection broke: the next session starts over
        }
        n_.seq = (n_.seq + 1) % 256;
        return true;
    }

    bool node_birth(std::uint64_t bd_seq) {
        n_.seq = 0;
        sp::Payload p;
        p.timestamp = now_ms();
        p.metrics.push_back(bd_seq_metric(bd_seq));
        sp::Metric rebirth;
        rebirth.name = sp::kRebirth;
        rebirth.datatype = sp::kBoolean;
        rebirth.value = false;
        p.metrics.push_back(std::move(rebirth));
        return send("NBIRTH", "", p, 0, nullptr);
    }

    bool device_birth(const std::string& name, Device& d) {
        sp::Payload p;
        p.timestamp = now_ms();
        for (const std::string& metric : d.names) {
            const Metric& m = d.metrics.at(metric);
            p.metrics.push_back(birth_metric(metric, m.alias, m.last));
        }
        d.reborn = false;
        return send("DBIRTH", name, p, 0, nullptr);
    }

    bool data(Data& item) {
        sp::Payload p;
        p.timestamp = now_ms();
        p.metrics.reserve(item.samples.size());
        for (const auto& [alias, s] : item.samples) {
            sp::Metric m;
            m.alias = alias;
            m.timestamp = s.timestamp;
            m.datatype = sp::kDouble;
            m.quality = s.quality;
            m.historical = item.historical;
            if (s.value) {
                m.value = *s.value;
            } else {
                m.is_null = true;
            }
            p.metrics.push_back(std::move(m));
        }
        return send("DDATA", item.device, p, qos_, &item.token);
    }

  private:
    Connection& c_;
    SparkplugNode& n_;
    int qos_;
};

}  // namespace

namespace {

// Data in the spool file, by metric name (aliases are the session's): the
// device, then each sample's name, value, quality and timestamp.
void put_text(std::string& out, const std::string& text) {
    const auto len = static_cast<std::uint32_t>(text.size());
    out.append(reinterpret_cast<const char*>(&len), sizeof len);
    out += text;
}

template <typename T>
void put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

class Reader {
  public:
    explicit Reader(const std::string& data) : data_(data) {}
    bool text(std::string& out) {
        std::uint32_t len = 0;
        if (!get(len) || len > data_.size() - at_) {
            return false;
        }
        out = data_.substr(at_, len);
        at_ += len;
        return true;
    }
    template <typename T>
    bool get(T& value) {
        if (sizeof value > data_.size() - at_) {
            return false;
        }
        std::memcpy(&value, data_.data() + at_, sizeof value);
        at_ += sizeof value;
        return true;
    }

  private:
    const std::string& data_;
    std::size_t at_ = 0;
};

// names: the samples' metric names, in their order.
std::string spool_record(const Data& item, const std::vector<NodeReading>& names) {
    std::string r;
    put_text(r, item.device);
    put(r, static_cast<std::uint32_t>(item.samples.size()));
    for (std::size_t i = 0; i < item.samples.size(); ++i) {
        const Sample& s = item.samples[i].second;
        put_text(r, names[i].name);
        put(r, static_cast<std::uint8_t>(s.value ? 1 : 0));
        put(r, s.value.value_or(0.0));
        put(r, s.quality);
        put(r, s.timestamp);
    }
    return r;
}

std::size_t data_bytes(const Data& item) { return 32 + 40 * item.samples.size() + item.device.size(); }

// The device's metric of this name, with a new alias when it is new.
Metric& metric_of(SparkplugNode& n, Device& d, const std::string& name) {
    auto at = d.metrics.find(name);
    if (at == d.metrics.end()) {
        at = d.metrics.emplace(name, Metric{n.next_alias++, {}}).first;
        d.names.push_back(name);
        d.reborn = true;
    }
    return at->second;
}

void recover_data(Connection& c, SparkplugNode& n, std::string&& record, std::uint64_t id) {
    Reader in(record);
    Data item;
    std::uint32_t count = 0;
    std::vector<std::pair<std::string, Sample>> samples;
    bool ok = in.text(item.device) && sp::valid_id(item.device) && in.get(count);
    for (std::uint32_t i = 0; ok && i < count; ++i) {
        std::string name;
        std::uint8_t has_value = 0;
        double value = 0;
        Sample s;
        ok = in.text(name) && in.get(has_value) && in.get(value) && in.get(s.quality) && in.get(s.timestamp);
        if (has_value != 0) {
            s.value = value;
        }
        samples.emplace_back(std::move(name), s);
    }
    if (!ok) {
        c.spool->done(id);  // not one of ours: nothing to send
        return;
    }
    Device& d = n.devices[item.device];
    for (auto& [name, s] : samples) {
        Metric& m = metric_of(n, d, name);
        m.last = s;
        item.samples.emplace_back(m.alias, s);
    }
    item.historical = true;
    item.spool_id = id;
    item.bytes = data_bytes(item);
    n.bytes += item.bytes;
    n.held.push_back(std::move(item));
}

void forget(Connection& c, const Data& item) {
    if (c.spool) {
        c.spool->done(item.spool_id);
    }
}

void keep_node(Connection& c);

// Under call_mu: this call's readings of one device (none from the keeper),
// then whatever the node owes the broker.
PublishStatus run_node(Connection& c, const std::string& device, const std::vector<NodeReading>& readings) {
    if (!c.node) {
        c.node = std::make_shared<SparkplugNode>();
    }
    SparkplugNode& n = *c.node;
    open_spool(c, [&](std::string&& record, std::uint64_t id) { recover_data(c, n, std::move(record), id); });
    const int qos = n.qos;
    bool connected;
    bool rebirth;
    bool primary_ok;
    std::uint64_t session;
    std::uint64_t bd_seq;
    std::set<MQTTAsync_token> delivered;
    {
        std::lock_guard<std::mutex> lock(c.mu);
        connected = c.state == Connection::State::connected;
        rebirth = connected && c.rebirth_requested;
        if (rebirth) {
            c.rebirth_requested = false;
        }
        primary_ok = c.s_.primary_host_id.empty() || c.primary_online;
        session = c.session;
        bd_seq = c.session_bd_seq;
        delivered.swap(c.delivered);
    }
    // The acknowledged leave in order; one still unanswered keeps those after it.
    for (auto it = n.in_flight.begin(); it != n.in_flight.end();) {
        if (delivered.count(it->token) != 0) {
            forget(c, *it);
            n.bytes -= it->bytes;
            it = n.in_flight.erase(it);
        } else {
            ++it;
        }
    }

    PublishStatus st;
    if (!readings.empty()) {
        Device& d = n.devices[device];
        Data item;
        item.device = device;
        const std::uint64_t now = now_ms();
        item.samples.reserve(readings.size());
        for (const NodeReading& r : readings) {
            Metric& m = metric_of(n, d, r.name);
            Sample s;
            s.value = r.value;
            s.quality = quality_of(r.status);
            s.timestamp = r.source_time && *r.source_time >= 0 && *r.source_time < 1e14
                              ? static_cast<std::uint64_t>(*r.source_time * 1000.0 + 0.5)
                              : now;
            m.last = s;
            item.samples.emplace_back(m.alias, s);
        }
        if (c.spool) {
            item.spool_id = c.spool->append(spool_record(item, readings));
        }
        item.bytes = data_bytes(item);
        n.bytes += item.bytes;
        n.held.push_back(std::move(item));
        st.accepted = 1;
    }
    // Past the bound the oldest waiting data goes, counted.
    while (n.bytes > c.s_.max_spool_bytes && n.held.size() > 1) {
        forget(c, n.held.front());
        n.bytes -= n.held.front().bytes;
        n.held.pop_front();
        ++n.dropped;
    }

    if (connected) {
        NodeSender out(c, n, qos);
        bool ok = true;
        if (n.born_session != session || rebirth) {
            if (n.born_session != session) {
                // Unacknowledged data of the broken session goes again, first.
                for (auto it = n.in_flight.rbegin(); it != n.in_flight.rend(); ++it) {
                    it->historical = true;
                    n.held.push_front(std::move(*it));
                }
                n.in_flight.clear();
            }
            ok = out.node_birth(bd_seq);
            for (auto& [name, d] : n.devices) {
                ok = ok && out.device_birth(name, d);
            }
            n.born_session = ok ? session : 0;
        } else {
            for (auto& [name, d] : n.devices) {
                if (d.reborn) {
                    ok = ok && out.device_birth(name, d);
                }
            }
        }
        while (ok && primary_ok && !n.held.empty()) {
            Data& item = n.held.front();
            Device& d = n.devices[item.device];
            if (d.reborn) {
                ok = out.device_birth(item.device, d);
                continue;
            }
            ok = out.data(item);
            if (ok) {
                n.in_flight.push_back(std::move(item));
                n.held.pop_front();
            }
        }
        if (!ok) {
            n.born_session = 0;
        }
    }
    // What did not go out in the call that took it is history when it does.
    for (Data& item : n.held) {
        item.historical = true;
    }
    if (c.spool) {
        c.spool->flush();
    }
    if (!connected || !n.held.empty()) {
        c.start_keeper(&keep_node);
    }

    std::lock_guard<std::mutex> lock(c.mu);
    c.published += st.accepted;
    c.dropped = n.dropped;
    st.dropped = n.dropped;
    st.connected = c.state == Connection::State::connected;
    st.pending = n.in_flight.size();
    st.spooled = n.held.size();
    return st;
}

// The keeper's turn: reconnects a node whose link broke (with a new death
// certificate), births it and sends what waits, with no call needed.
void keep_node(Connection& c) {
    ensure_started(c, Clock::now());
    run_node(c, std::string(), {});
}

}  // namespace

PublishStatus publish_sparkplug(Connection& c, const std::string& device, const std::vector<NodeReading>& readings,
                                int qos, Clock::time_point deadline) {
    std::lock_guard<std::mutex> call(c.call_mu);
    ensure_started(c, deadline);
    if (!c.node) {
        c.node = std::make_shared<SparkplugNode>();
    }
    c.node->qos = qos;
    return run_node(c, device, readings);
}

}  // namespace norvane::mqtt
