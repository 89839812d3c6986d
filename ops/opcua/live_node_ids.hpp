// Node ids as callers write them: "ns=N;" with an index, or "nsu=URI;" with
// the namespace's URI, which only the server's NamespaceArray turns into an
// index; and node ids written back in the "nsu=" form.
#pragma once

#include <open62541/types.h>

#include <optional>
#include <string>
#include <vector>

#include "live_async.hpp"

namespace norvane::live {

class Session;

struct NodeSpec {
    std::string name;     // the key of its reading
    std::string id_text;  // as the caller wrote it
};

// The nodes' ids, parsed in order (with the interpreter lock held, from the
// payload's texts) and freed with this. A text that does not parse has no
// id and reads as BadNodeIdInvalid; an id by URI has none until resolved,
// and reads as BadNodeIdUnknown when the server does not know the URI.
class NodeIds {
  public:
    explicit NodeIds(const std::vector<NodeSpec>& nodes);
    ~NodeIds();
    NodeIds(const NodeIds&) = delete;
    NodeIds& operator=(const NodeIds&) = delete;

    std::size_t size() const { return usable_.size(); }
    // The id to send, or none: then status(i) says why.
    const std::optional<UA_NodeId>& operator[](std::size_t i) const { return usable_[i]; }
    UA_StatusCode status(std::size_t i) const { return status_[i]; }

    // Gives the ids by URI their index in the session's NamespaceArray. Run
    // within every call that uses them: a reconnect may have found a server
    // whose indexes moved. Asks the server only when some id is by URI and
    // the session does not hold the array yet.
    void resolve(Session& session, Clock::time_point deadline, const std::string& prefix, const char* action);

  private:
    std::vector<UA_NodeId> parsed_;  // owned; an id by URI with index 0 until resolved
    std::vector<std::string> uris_;  // the distinct namespace URIs named, in the order first met
    std::vector<int> uri_of_;        // per id: its index in uris_, or -1 when not by URI
    std::vector<UA_StatusCode> status_;
    std::vector<std::optional<UA_NodeId>> usable_;  // shallow copies of parsed_
    bool by_uri_ = false;
};

// A node id that frees what it holds.
class OwnedNodeId {
  public:
    OwnedNodeId() = default;
    explicit OwnedNodeId(const UA_NodeId& id);  // a deep copy
    ~OwnedNodeId() { UA_NodeId_clear(&id_); }
    OwnedNodeId(OwnedNodeId&& other) noexcept : id_(other.id_) { other.id_ = UA_NODEID_NULL; }
    OwnedNodeId& operator=(OwnedNodeId&& other) noexcept;
    OwnedNodeId(const OwnedNodeId&) = delete;
    OwnedNodeId& operator=(const OwnedNodeId&) = delete;
    // Takes id over, leaving it null.
    void take(UA_NodeId& id);
    const UA_NodeId& get() const { return id_; }

  private:
    UA_NodeId id_ = UA_NODEID_NULL;
};

// The id's text: "nsu=URI;" and the identifier outside namespace 0 when the
// index has a URI in namespaces, as UA_NodeId_print writes it otherwise.
std::string node_id_text(const UA_NodeId& id, const std::vector<std::string>& namespaces);

}  // namespace norvane::live
