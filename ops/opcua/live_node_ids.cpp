#include "live_node_ids.hpp"

#include <new>

#include "live_session.hpp"
#include "nul_text.hpp"

namespace norvane::live {

namespace {

UA_String borrowed(const std::string& text) {
    UA_String s;
    s.length = text.size();
    s.data = reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()));
    return s;
}

// Parses text into id (owned by the caller) and, for the "nsu=" form, uri.
bool parse(const std::string& text, UA_NodeId& id, std::string& uri) {
    // A NUL inside the text would be read as part of an identifier by
    // some parsers and cut it short by others: neither is the caller's node.
    if (has_nul(text)) {
        return false;
    }
    if (text.rfind("nsu=", 0) != 0) {
        return UA_NodeId_parse(&id, borrowed(text)) == UA_STATUSCODE_GOOD;
    }
    UA_ExpandedNodeId expanded;
    UA_ExpandedNodeId_init(&expanded);
    // A node of another server ("svr=") cannot be read on this session; an
    // empty URI names no namespace.
    if (UA_ExpandedNodeId_parse(&expanded, borrowed(text)) != UA_STATUSCODE_GOOD || expanded.serverIndex != 0 ||
        expanded.namespaceUri.length == 0) {
        UA_ExpandedNodeId_clear(&expanded);
        return false;
    }
    uri.assign(reinterpret_cast<const char*>(expanded.namespaceUri.data), expanded.namespaceUri.length);
    id = expanded.nodeId;  // taken over
    expanded.nodeId = UA_NODEID_NULL;
    UA_ExpandedNodeId_clear(&expanded);
    return true;
}

}  // namespace

NodeIds::NodeIds(const std::vector<NodeSpec>& nodes) {
    const std::size_t n = nodes.size();
    parsed_.resize(n, UA_NODEID_NULL);
    uris_.resize(n);
    status_.resize(n, UA_STATUSCODE_GOOD);
    usable_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!parse(nodes[i].id_text, parsed_[i], uris_[i])) {
            UA_NodeId_clear(&parsed_[i]);
            status_[i] = UA_STATUSCODE_BADNODEIDINVALID;
        } else if (!uris_[i].empty()) {
            by_uri_ = true;
            status_[i] = UA_STATUSCODE_BADNODEIDUNKNOWN;  // until resolved
        } else {
            usable_[i] = parsed_[i];
        }
    }
}

NodeIds::~NodeIds() {
    for (UA_NodeId& id : parsed_) {
        UA_NodeId_clear(&id);
    }
}

void NodeIds::resolve(Session& session, Clock::time_point deadline, const std::string& prefix, const char* action) {
    if (!by_uri_) {
        return;
    }
    const std::vector<std::string>& namespaces = session.namespaces(deadline, prefix, action);
    for (std::size_t i = 0; i < parsed_.size(); ++i) {
        if (uris_[i].empty()) {
            continue;
        }
        usable_[i].reset();
        status_[i] = UA_STATUSCODE_BADNODEIDUNKNOWN;
        // A handful of namespaces: a map would cost more than the search.
        for (std::size_t index = 0; index < namespaces.size() && index <= UA_UINT16_MAX; ++index) {
            if (namespaces[index] == uris_[i]) {
                parsed_[i].namespaceIndex = static_cast<UA_UInt16>(index);
                usable_[i] = parsed_[i];
                status_[i] = UA_STATUSCODE_GOOD;
                break;
            }
        }
    }
}

OwnedNodeId::OwnedNodeId(const UA_NodeId& id) {
    if (UA_NodeId_copy(&id, &id_) != UA_STATUSCODE_GOOD) {
        throw std::bad_alloc();
    }
}

OwnedNodeId& OwnedNodeId::operator=(OwnedNodeId&& other) noexcept {
    if (this != &other) {
        UA_NodeId_clear(&id_);
        id_ = other.id_;
        other.id_ = UA_NODEID_NULL;
    }
    return *this;
}

void OwnedNodeId::take(UA_NodeId& id) {
    UA_NodeId_clear(&id_);
    id_ = id;
    id = UA_NODEID_NULL;
}

std::string node_id_text(const UA_NodeId& id, const std::vector<std::string>& namespaces) {
    UA_NodeId local = id;  // shallow: only the index changes
    std::string prefix;
    if (id.namespaceIndex != 0 && id.namespaceIndex < namespaces.size()) {
        prefix = "nsu=" + namespaces[id.namespaceIndex] + ";";
        local.namespaceIndex = 0;
    }
    UA_String printed = UA_STRING_NULL;
    if (UA_NodeId_print(&local, &printed) != UA_STATUSCODE_GOOD) {
        UA_String_clear(&printed);
        return prefix;
    }
    prefix.append(reinterpret_cast<const char*>(printed.data), printed.length);
    UA_String_clear(&printed);
    return prefix;
}

}  // namespace norvane::live
