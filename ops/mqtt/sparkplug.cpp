/*
 * Converts Sparkplug B payloads between the plain Metric and Payload values and protobuf-c
 * structures, and parses Sparkplug topics and STATE payloads. encode builds a temporary protobuf-c
 * tree with fill, which borrows strings from the caller's Payload, then packs it. decode unpacks
 * the bytes and copies every field out through from_pb before the tree is freed. Host::decode adds
 * session logic on top: births record alias-to-name maps per node and per device, later data
 * resolves aliases through them, and sequence numbers are checked against the next expected value
 * modulo 256.
 */
#include "sparkplug.hpp"

#include <chrono>
#include <memory>

#include "generated/sparkplug_b.pb-c.h"

namespace norvane::mqtt::sparkplug {

namespace {

using PbPayload = Norvane__Sparkplug__Payload;
using PbMetric = Norvane__Sparkplug__Payload__Metric;
using PbPropertySet = Norvane__Sparkplug__Payload__PropertySet;
using PbPropertyValue = Norvane__Sparkplug__Payload__PropertyValue;

// Datatypes 1 through 4 are read as signed; the header's kInt32 (3) and kInt64 (4) fall in this
// range, so from_pb sign-extends their int or long values.
bool signed_type(std::uint32_t datatype) { return datatype >= 1 && datatype <= 4; }

// One metric's protobuf-c structures; the strings point into the Metric,
// which outlives the packing. Not copyable: it points into itself.
struct PbMetricParts {
    PbMetricParts() = default;
    PbMetricParts(const PbMetricParts&) = delete;
    PbMetricParts& operator=(const PbMetricParts&) = delete;
    PbMetric metric = NORVANE__SPARKPLUG__PAYLOAD__METRIC__INIT;
    PbPropertySet properties = NORVANE__SPARKPLUG__PAYLOAD__PROPERTY_SET__INIT;
    PbPropertyValue quality = NORVANE__SPARKPLUG__PAYLOAD__PROPERTY_VALUE__INIT;
    // quality_ptr and quality_key exist so properties.values and properties.keys can point at
    // one-element arrays that live exactly as long as the parts.
    PbPropertyValue* quality_ptr = &quality;
    char* quality_key = const_cast<char*>("Quality");
};

// Sets only the has_ flags and fields whose optional is present, so absent fields keep their INIT
// defaults and are left out of the packed message. historical and is_null are written only when
// true. A null metric still gets its flags and quality but no value_case, and so does a monostate
// value.
void fill(PbMetricParts& parts, const Metric& m) {
    PbMetric& pb = parts.metric;
    if (m.name) {
        pb.name = const_cast<char*>(m.name->c_str());
    }
    if (m.alias) {
        pb.has_alias = 1;
        pb.alias = *m.alias;
    }
    if (m.timestamp) {
        pb.has_timestamp = 1;
        pb.timestamp = *m.timestamp;
    }
    if (m.datatype) {
        pb.has_datatype = 1;
        pb.datatype = *m.datatype;
    }
    if (m.historical) {
        pb.has_is_historical = 1;
        pb.is_historical = 1;
    }
    if (m.is_null) {
        pb.has_is_null = 1;
        pb.is_null = 1;
    }
    if (m.quality) {
        parts.quality.has_type = 1;
        // Quality goes as a PropertySet with one "Quality" key holding an Int32; kUncertain 64
        // becomes int_value 64, and a negative quality keeps its bit pattern through the uint32
        // cast, which from_pb casts back.
        parts.quality.type = kInt32;
        parts.quality.value_case = NORVANE__SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_INT_VALUE;
        parts.quality.int_value = static_cast<std::uint32_t>(*m.quality);
        parts.properties.n_keys = 1;
        parts.properties.keys = &parts.quality_key;
        parts.properties.n_values = 1;
        parts.properties.values = &parts.quality_ptr;
        pb.properties = &parts.properties;
    }
    if (m.is_null) {
        return;
    }
    if (const auto* d = std::get_if<double>(&m.value)) {
        pb.value_case = NORVANE__SPARKPLUG__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE;
        pb.double_value = *d;
    } else if (const auto* i = std::get_if<std::int64_t>(&m.value)) {
        pb.value_case = NORVANE__SPARKPLUG__PAYLOAD__METRIC__VALUE_LONG_VALUE;
        // Signed longs go as their two's complement bit pattern: -1 becomes 0xFFFFFFFFFFFFFFFF,
        // which from_pb turns back into -1 only when the datatype is signed.
        pb.long_value = static_cast<std::uint64_t>(*i);
    } else if (const auto* u = std::get_if<std::uint64_t>(&m.value)) {
        pb.value_case = NORVANE__SPARKPLUG__PAYLOAD__METRIC__VALUE_LONG_VALUE;
        pb.long_value = *u;
    } else if (const auto* b = std::get_if<bool>(&m.value)) {
        pb.value_case = NORVANE__SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
        pb.boolean_value = *b ? 1 : 0;
    } else if (const auto* s = std::get_if<std::string>(&m.value)) {
        pb.value_case = NORVANE__SPARKPLUG__PAYLOAD__METRIC__VALUE_STRING_VALUE;
        pb.string_value = const_cast<char*>(s->c_str());
    }
}

// Copies every field out of the unpacked message, so the result owns its strings after
// free_unpacked. Absent fields stay nullopt, and an unknown or missing value_case leaves the value
// as monostate.
Metric from_pb(const PbMetric& pb) {
    Metric m;
    if (pb.name != nullptr) {
        m.name = pb.name;
    }
    if (pb.has_alias) {
        m.alias = pb.alias;
    }
    if (pb.has_timestamp) {
        m.timestamp = pb.timestamp;
    }
    if (pb.has_datatype) {
        m.datatype = pb.datatype;
    }
    m.historical = pb.has_is_historical && pb.is_historical;
    m.is_null = pb.has_is_null && pb.is_null;
    if (pb.properties != nullptr) {
        const PbPropertySet& props = *pb.properties;
        // Entries past the shorter of the key and value counts are ignored; if several "Quality"
        // entries carry an int, the last one wins.
        for (std::size_t i = 0; i < props.n_keys && i < props.n_values; ++i) {
            const PbPropertyValue* v = props.values[i];
            if (props.keys[i] != nullptr && std::string(props.keys[i]) == "Quality" && v != nullptr &&
                v->value_case == NORVANE__SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_INT_VALUE) {
                m.quality = static_cast<std::int32_t>(v->int_value);
            }
        }
    }
    // A missing datatype counts as 0, which is unsigned, so long values come back as uint64 and
    // int values are zero-extended.
    const std::uint32_t type = m.datatype.value_or(0);
    switch (pb.value_case) {
        case NORVANE__SPARKPLUG__PAYLOAD__METRIC__VALUE_INT_VALUE:
            // Int8..Int32 travel as the two's complement of a 32-bit value.
            m.value = signed_type(type) ? static_cast<std::int64_t>(static_cast<std::int32_t>(pb.int_value))
                                        : static_cast<std::int64_t>(pb.int_value);
            break;
        case NORVANE__SPARKPLUG__PAYLOAD__METRIC__VALUE_LONG_VALUE:
            if (signed_type(type)) {
                m.value = static_cast<std::int64_t>(pb.long_value);
            } else {
                m.value = pb.long_value;
            }
            break;
        case NORVANE__SPARKPLUG__PAYLOAD__METRIC__VALUE_FLOAT_VALUE:
            // Floats are widened to double, and fill never writes float_value, so a decoded float
            // is encoded again as a double.
            m.value = static_cast<double>(pb.float_value);
            break;
        case NORVANE__SPARKPLUG__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE:
            m.value = pb.double_value;
            break;
        case NORVANE__SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE:
            m.value = pb.boolean_value != 0;
            break;
        case NORVANE__SPARKPLUG__PAYLOAD__METRIC__VALUE_STRING_VALUE:
            m.value = std::string(pb.string_value != nullptr ? pb.string_value : "");
            break;
        case NORVANE__SPARKPLUG__PAYLOAD__METRIC__VALUE_BYTES_VALUE:
            // Bytes become a std::string of exactly len bytes, embedded zeros included; encoding
            // it again sends a string value, not bytes.
            m.value = std::string(reinterpret_cast<const char*>(pb.bytes_value.data), pb.bytes_value.len);
            break;
        default:
            break;
    }
    return m;
}

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool valid_utf8(const std::string& s) {
    // n counts the continuation bytes after the lead byte, and cp gathers their payload bits. For
    // example, é as C3 A9 gives n=1 and cp=3, then cp=(3<<6)|0x29=0xE9, which is at least
    // kMin[1]=0x80, so it is accepted.
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            n = 1;
            cp = c & 0x1fu;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2;
            cp = c & 0x0fu;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3;
            cp = c & 0x07u;
        } else {
            return false;
        }
        // The lead byte and its n continuation bytes must all lie inside the string; a sequence
        // cut off at the end fails.
        if (i + n >= s.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3fu);
        }
        // kMin[n] is the smallest code point that needs n continuation bytes, so C0 80, a two-byte
        // form of cp 0, is rejected as overlong.
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

}  // namespace

std::string encode(const Payload& payload) {
    std::vector<PbMetricParts> parts(payload.metrics.size());
    std::vector<PbMetric*> pointers(payload.metrics.size());
    for (std::size_t i = 0; i < payload.metrics.size(); ++i) {
        // Filled in place: the parts point into themselves, and the vector
        // no longer moves.
        fill(parts[i], payload.metrics[i]);
        pointers[i] = &parts[i].metric;
    }
    PbPayload pb = NORVANE__SPARKPLUG__PAYLOAD__INIT;
    if (payload.timestamp) {
        pb.has_timestamp = 1;
        pb.timestamp = *payload.timestamp;
    }
    if (payload.seq) {
        pb.has_seq = 1;
        pb.seq = *payload.seq;
    }
    pb.n_metrics = pointers.size();
    pb.metrics = pointers.data();
    std::string out(norvane__sparkplug__payload__get_packed_size(&pb), '\0');
    norvane__sparkplug__payload__pack(&pb, reinterpret_cast<std::uint8_t*>(out.data()));
    return out;
}

std::optional<Payload> decode(const std::string& bytes) {
    // unpack returns null for malformed bytes; the unique_ptr frees the tree on every return path,
    // after from_pb has copied out what it needs.
    std::unique_ptr<PbPayload, void (*)(PbPayload*)> pb(
        norvane__sparkplug__payload__unpack(nullptr, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data())),
        [](PbPayload* p) { norvane__sparkplug__payload__free_unpacked(p, nullptr); });
    if (!pb) {
        return std::nullopt;
    }
    Payload out;
    if (pb->has_timestamp) {
        out.timestamp = pb->timestamp;
    }
    if (pb->has_seq) {
        out.seq = pb->seq;
    }
    out.metrics.reserve(pb->n_metrics);
    for (std::size_t i = 0; i < pb->n_metrics; ++i) {
        // Null metric entries are skipped, so out.metrics can be shorter than n_metrics.
        if (pb->metrics[i] != nullptr) {
            out.metrics.push_back(from_pb(*pb->metrics[i]));
        }
    }
    return out;
}

// Besides the header's rules, embedded NULs are rejected, and so is any byte sequence valid_utf8
// refuses.
bool valid_id(const std::string& id) {
    return !id.empty() && id.find_first_of("+/#") == std::string::npos && id.find('\0') == std::string::npos &&
           valid_utf8(id);
}

// Splits on every '/' and keeps empty levels, so a trailing slash adds an empty last level. For
// example, spBv1.0/G/DDATA/E/D gives group G, type DDATA, edge E and device D, and spBv1.0/STATE/h
// gives type STATE and edge h. The type level is not checked against the known message types, and
// the ids are not validated.
std::optional<Topic> parse_topic(const std::string& topic) {
    std::vector<std::string> levels;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = topic.find('/', start);
        levels.push_back(topic.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    if (levels.size() < 3 || levels[0] != kNamespace) {
        return std::nullopt;
    }
    Topic t;
    if (levels[1] == "STATE") {
        if (levels.size() != 3) {
            return std::nullopt;
        }
        t.type = "STATE";
        t.edge = levels[2];
        return t;
    }
    if (levels.size() != 4 && levels.size() != 5) {
        return std::nullopt;
    }
    t.group = levels[1];
    t.type = levels[2];
    t.edge = levels[3];
    if (levels.size() == 5) {
        t.device = levels[4];
    }
    return t;
}

// This is not a JSON parser: it finds the first "online" key anywhere, skips whitespace around a
// colon, and accepts only a literal true, so "online":"true" gives false.
bool state_online(const std::string& payload) {
    // {"online": true, "timestamp": ...}; an older host writes ONLINE.
    if (payload == "ONLINE") {
        return true;
    }
    const std::size_t key = payload.find("\"online\"");
    if (key == std::string::npos) {
        return false;
    }
    // Starts just past the 8 characters of "online" with its quotes.
    std::size_t i = key + 8;
    while (i < payload.size() &&
           (payload[i] == ' ' || payload[i] == '\t' || payload[i] == '\n' || payload[i] == '\r')) {
        ++i;
    }
    if (i >= payload.size() || payload[i] != ':') {
        return false;
    }
    ++i;
    while (i < payload.size() &&
           (payload[i] == ' ' || payload[i] == '\t' || payload[i] == '\n' || payload[i] == '\r')) {
        ++i;
    }
    // When i equals the size, compare sees an empty tail and returns nonzero; the loops keep i
    // from passing the size.
    return payload.compare(i, 4, "true") == 0;
}

// Order matters here: an NBIRTH resets the Node before the sequence check, an NDEATH returns
// before any sequence or alias work, and births record aliases before data can resolve them. The
// report is only ever added to, so a caller can accumulate it over many messages.
Decoded Host::decode(const std::string& topic, const std::string& payload, bool request_rebirth, HostReport& report) {
    Decoded out;
    out.topic = parse_topic(topic);
    if (!out.topic) {
        return out;
    }
    const Topic& t = *out.topic;
    if (t.type == "STATE") {
        out.online = state_online(payload);
        return out;
    }
    out.payload = sparkplug::decode(payload);
    if (!out.payload) {
        out.undecodable = true;
        return out;
    }
    Payload& p = *out.payload;
    // operator[] creates a Node for a node heard for the first time, even when its first message
    // is data rather than a birth.
    Node& node = nodes_[t.group + '/' + t.edge];
    const bool node_birth = t.type == "NBIRTH";
    const bool device_birth = t.type == "DBIRTH";
    if (node_birth) {
        // A new session of the node: what it named before is forgotten.
        node = Node{};
    }
    if (t.type == "NDEATH") {
        node.expected_seq.reset();  // the next session starts at its NBIRTH
        return out;
    }
    if (p.seq) {
        const std::uint64_t seq = *p.seq;
        // Example: with expected_seq 5, an incoming seq 7 counts one gap and then 8 is expected;
        // seq 255 sets the expectation to 0. A birth never counts a gap, and the first numbered
        // message after a reset only sets the expectation.
        if (!node_birth && node.expected_seq && seq != *node.expected_seq) {
            ++report.gaps;
        }
        node.expected_seq = (seq + 1) % 256;
    }
    if (node_birth || device_birth) {
        ++report.births;
    }
    // Messages without a device use the node's own aliases, while a device name picks, or creates,
    // that device's map. An NBIRTH has already wiped every map through the Node reset; a DBIRTH
    // clears only its own device's map.
    auto& aliases = t.device.empty() ? node.aliases : node.device_aliases[t.device];
    if (device_birth) {
        aliases.clear();
    }
    bool unresolved = false;
    for (Metric& m : p.metrics) {
        // Only births define aliases; outside a birth, a named metric with an alias keeps its own
        // name and changes no mapping. An unknown alias leaves the name unset and marks the
        // message unresolved.
        if (m.name && m.alias && (node_birth || device_birth)) {
            aliases[*m.alias] = *m.name;
        } else if (!m.name && m.alias) {
            const auto known = aliases.find(*m.alias);
            if (known != aliases.end()) {
                m.name = known->second;
            } else {
                unresolved = true;
            }
        }
    }
    // Only data messages trigger a request. rebirth_asked is cleared only by the Node reset of an
    // NBIRTH, not by a DBIRTH.
    if (unresolved && request_rebirth && !node.rebirth_asked && (t.type == "DDATA" || t.type == "NDATA")) {
        // Once until the node's next birth: it may take a while to come.
        node.rebirth_asked = true;
        // The topic is built from the message's own group and edge, e.g. spBv1.0/G/NCMD/E.
        report.rebirth_topics.push_back(std::string(kNamespace) + '/' + t.group + "/NCMD/" + t.edge);
    }
    return out;
}

// One metric named kRebirth with Boolean true and a wall-clock millisecond timestamp, with no seq
// and no alias, so a receiver has to match it by name, as node_message does.
std::string rebirth_request() {
    Payload p;
    Metric m;
    m.name = kRebirth;
    m.datatype = kBoolean;
    m.value = true;
    p.timestamp = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    p.metrics.push_back(std::move(m));
    return encode(p);
}

}  // namespace norvane::mqtt::sparkplug
