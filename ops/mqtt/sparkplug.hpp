// Sparkplug B payloads and topics in plain C++ values: what the publisher
// encodes and what the subscriber (and the fuzz target) decodes, with no
// Python object involved.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace norvane::mqtt::sparkplug {

// The data type numbers of the Sparkplug B convention that this module uses.
enum DataType : std::uint32_t {
    kInt32 = 3,
    kInt64 = 4,
    kUInt64 = 8,
    kFloat = 9,
    kDouble = 10,
    kBoolean = 11,
    kString = 12,
    kBytes = 17,
};

// Quality as the "Quality" property carries it.
constexpr std::int32_t kGood = 192;
constexpr std::int32_t kUncertain = 64;
constexpr std::int32_t kBad = 0;

constexpr const char* kNamespace = "spBv1.0";
constexpr const char* kRebirth = "Node Control/Rebirth";
constexpr const char* kBdSeq = "bdSeq";

using Value = std::variant<std::monostate, double, std::int64_t, std::uint64_t, bool, std::string>;

struct Metric {
    std::optional<std::string> name;
    std::optional<std::uint64_t> alias;
    std::optional<std::uint64_t> timestamp;  // ms since the epoch
    std::optional<std::uint32_t> datatype;
    bool historical = false;
    bool is_null = false;
    std::optional<std::int32_t> quality;
    Value value;
};

struct Payload {
    std::optional<std::uint64_t> timestamp;
    std::optional<std::uint64_t> seq;
    std::vector<Metric> metrics;
};

std::string encode(const Payload& payload);
// nullopt when the bytes are not a Sparkplug B payload.
std::optional<Payload> decode(const std::string& bytes);

// A group, edge node or device id: non-empty UTF-8 without '+', '/' or '#'.
bool valid_id(const std::string& id);

struct Topic {
    std::string group;
    std::string type;  // NBIRTH, DDATA, ... or STATE
    std::string edge;  // for STATE: the host id
    std::string device;
};
// nullopt when the topic is not in the Sparkplug B namespace.
std::optional<Topic> parse_topic(const std::string& topic);

// The host's STATE payload says it is online.
bool state_online(const std::string& payload);

// An NCMD payload asking for a rebirth.
std::string rebirth_request();

// One message as a host application reads it.
struct Decoded {
    std::optional<Topic> topic;      // nullopt: not a Sparkplug B topic
    std::optional<Payload> payload;  // metric names resolved from the births
    bool online = false;             // a STATE message's
    bool undecodable = false;        // a Sparkplug B topic, but not its payload
};

struct HostReport {
    std::size_t gaps = 0;
    std::size_t births = 0;
    std::vector<std::string> rebirth_topics;  // NCMD topics to ask a rebirth on
};

// What a host application remembers of the edge nodes it hears: the aliases
// of their births and the sequence number it expects next.
class Host {
  public:
    Decoded decode(const std::string& topic, const std::string& payload, bool request_rebirth, HostReport& report);

  private:
    struct Node {
        std::optional<std::uint64_t> expected_seq;
        std::map<std::uint64_t, std::string> aliases;                                // the node's own
        std::map<std::string, std::map<std::uint64_t, std::string>> device_aliases;  // by device
        bool rebirth_asked = false;
    };
    std::map<std::string, Node> nodes_;  // by group and edge node
};

}  // namespace norvane::mqtt::sparkplug
