// The walk of the browse op: which nodes below a root match a path pattern,
// found with as few requests as the server's limits allow. Plain values
// only: it runs without the interpreter lock.
#pragma once

#include <open62541/types.h>

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live_session.hpp"

namespace norvane::live {

// Names separated by "/": a BrowseName, "*" any one name, "**" any number
// of levels (none included). Matched as a set of positions in the pattern,
// so that a subtree no position can go on into is never browsed.
class PathPattern {
  public:
    static constexpr std::size_t kMaxNames = 64;
    using States = std::bitset<kMaxNames + 1>;

    explicit PathPattern(std::vector<std::string> names);  // at most kMaxNames
    States start() const { return closure(States().set(0)); }
    States step(const States& states, std::string_view name) const;
    bool matches(const States& states) const { return states.test(names_.size()); }
    // Whether some position still waits for a name below this node.
    bool goes_on(const States& states) const;

  private:
    States closure(States states) const;
    std::vector<std::string> names_;
};

struct BrowseSettings {
    std::vector<std::string> pattern;
    std::uint32_t node_classes = UA_NODECLASS_VARIABLE;  // UA_NodeClass bits returned
    int max_depth = 16;
    std::size_t max_nodes = 100000;
};

struct FoundNode {
    std::string id_text;  // "nsu=" form outside namespace 0
    std::string path;     // browse names from the root, joined with "/"
    std::string display_name;
    UA_NodeClass node_class = UA_NODECLASS_UNSPECIFIED;
    // Variables only.
    std::optional<std::string> data_type;
    bool historizing = false;
    bool writable = false;
};

struct BrowseResult {
    std::vector<FoundNode> nodes;
    std::size_t visited = 0;
    bool truncated = false;
};

// Walks the hierarchical references below root depth first, in the order
// the server lists them, visiting each node once. Throws as Session::check
// does, and NetworkError when the server cannot browse the root.
BrowseResult browse(Session& session, const UA_NodeId& root, const std::string& root_text,
                    const BrowseSettings& settings, const std::string& prefix, Clock::time_point deadline);

}  // namespace norvane::live
