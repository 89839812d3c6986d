#include "live_node_ids.hpp"

#include <algorithm>
#include <new>

#include "live_session.hpp"
#include "nul_text.hpp"

namespace norvane::live {

namespace {

UA_String borrowed(const std::string& text, std::size_t from = 0) {
    UA_String s;
    s.length = text.size() - from;
    s.data = reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data() + from));
    return s;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// text[from, to) with its %XX escapes decoded into out; false on a broken escape.
bool percent_decoded(const std::string& text, std::size_t from, std::size_t to, std::string& out) {
    out.clear();
    for (std::size_t i = from; i < to; ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        const int hi = i + 2 < to ? hex_digit(text[i + 1]) : -1;
        const int lo = hi >= 0 ? hex_digit(text[i + 2]) : -1;
        if (lo < 0) {
            return false;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// Parses text into id (owned by the caller) and, for the "nsu=" form, uri.
bool parse(const std::string& text, UA_NodeId& id, std::string& uri) {
    // A NUL inside the text would be read as part of an identifier by
    // some parsers and cut it short by others: neither is the caller's node.
    if (has_nul(text)) {
        return false;
    }
    if (text.rfind("nsu=", 0) != 0) {
        // A node of another server ("svr=...") is no id of this session.
        return UA_NodeId_parse(&id, borrowed(text)) == UA_STATUSCODE_GOOD;
    }
    // A ';' inside a URI is always escaped, so the first one ends it and the
    // rest is a plain id (without an index of its own). The URI's escapes
    // (%3B, %25, any %XX) are decoded; an empty URI names no namespace.
    const std::size_t end = text.find(';', 4);
    if (end == std::string::npos || text.compare(end + 1, 3, "ns=") == 0 || !percent_decoded(text, 4, end, uri) ||
        uri.empty()) {
        return false;
    }
    return UA_NodeId_parse(&id, borrowed(text, end + 1)) == UA_STATUSCODE_GOOD;
}

}  // namespace

NodeIds::NodeIds(const std::vector<NodeSpec>& nodes) {
    const std::size_t n = nodes.size();
    parsed_.resize(n, UA_NODEID_NULL);
    uri_of_.resize(n, -1);
    status_.resize(n, UA_STATUSCODE_GOOD);
    usable_.resize(n);
    std::string uri;
    int last = -1;  // the URI of the id before
    for (std::size_t i = 0; i < n; ++i) {
        uri.clear();
        if (!parse(nodes[i].id_text, parsed_[i], uri)) {
            UA_NodeId_clear(&parsed_[i]);
            status_[i] = UA_STATUSCODE_BADNODEIDINVALID;
        } else if (!uri.empty()) {
            by_uri_ = true;
            status_[i] = UA_STATUSCODE_BADNODEIDUNKNOWN;  // until resolved
            // Ids by URI mostly share one or two: each is resolved once.
            if (last < 0 || uris_[static_cast<std::size_t>(last)] != uri) {
                auto known = std::find(uris_.begin(), uris_.end(), uri);
                if (known == uris_.end()) {
                    known = uris_.insert(uris_.end(), uri);
                }
                last = static_cast<int>(known - uris_.begin());
            }
            uri_of_[i] = last;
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
    std::vector<int> index_of(uris_.size(), -1);  // -1: the server has no such namespace
    for (std::size_t u = 0; u < uris_.size(); ++u) {
        for (std::size_t index = 0; index < namespaces.size() && index <= UA_UINT16_MAX; ++index) {
            if (namespaces[index] == uris_[u]) {
                index_of[u] = static_cast<int>(index);
                break;
            }
        }
    }
    for (std::size_t i = 0; i < parsed_.size(); ++i) {
        if (uri_of_[i] < 0) {
            continue;
        }
        const int index = index_of[static_cast<std::size_t>(uri_of_[i])];
        usable_[i].reset();
        status_[i] = UA_STATUSCODE_BADNODEIDUNKNOWN;
        if (index >= 0) {
            parsed_[i].namespaceIndex = static_cast<UA_UInt16>(index);
            usable_[i] = parsed_[i];
            status_[i] = UA_STATUSCODE_GOOD;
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
