/*
 * Walks a server's address space depth first from a root node, following forward hierarchical
 * references, and collects nodes whose browse-name path matches a pattern of names, "*" and "**".
 * PathPattern tracks the set of pattern positions a path has reached. Walk holds the explicit
 * stack and the visited keys, and lists several pending entries' children in one Browse request,
 * draining every continuation point with BrowseNext. browse() drives the stack, applies the depth,
 * node-class and count limits, and finally hands the matched variables to describe_variables.
 */
#include "live_browse.hpp"

#include <unordered_set>
#include <utility>

#include "live_browse_attributes.hpp"
#include "live_node_ids.hpp"

namespace norvane::live {

PathPattern::PathPattern(std::vector<std::string> names) : names_(std::move(names)) {}

PathPattern::States PathPattern::closure(States states) const {
    // Ascending, so that "**/**" passes both at once.
    for (std::size_t s = 0; s < names_.size(); ++s) {
        if (states.test(s) && names_[s] == "**") {
            states.set(s + 1);
        }
    }
    return states;
}

PathPattern::States PathPattern::step(const States& states, std::string_view name) const {
    States next;
    for (std::size_t s = 0; s < names_.size(); ++s) {
        if (!states.test(s)) {
            continue;
        }
        if (names_[s] == "**") {
            next.set(s);
        } else if (names_[s] == "*" || names_[s] == name) {
            next.set(s + 1);
        }
    }
    return closure(next);
}

// True while some reached position is still inside the pattern, so a deeper name could still
// match; the end position alone does not count.
bool PathPattern::goes_on(const States& states) const {
    for (std::size_t s = 0; s < names_.size(); ++s) {
        if (states.test(s)) {
            return true;
        }
    }
    return false;
}

namespace {

// Nodes in one Browse request when the server declares no limit; and
// references per node in one answer, the rest coming through BrowseNext,
// so that no answer grows without bound.
constexpr std::size_t kBrowseBatch = 1000;
constexpr UA_UInt32 kReferencesPerNode = 1000;

// A zero length yields an empty string without reading data.
std::string text_of(const UA_String& s) {
    return s.length == 0 ? std::string() : std::string(reinterpret_cast<const char*>(s.data), s.length);
}

// The node id's identity as bytes, for the set of visited nodes.
std::string key_of(const UA_NodeId& id) {
    // The identifier type and the fixed-width namespace index come first, so ids of different
    // kinds or namespaces never share a key.
    std::string key;
    key.push_back(static_cast<char>(id.identifierType));
    key.append(reinterpret_cast<const char*>(&id.namespaceIndex), sizeof id.namespaceIndex);
    switch (id.identifierType) {
        case UA_NODEIDTYPE_NUMERIC:
            key.append(reinterpret_cast<const char*>(&id.identifier.numeric), sizeof id.identifier.numeric);
            break;
        case UA_NODEIDTYPE_GUID:
            key.append(reinterpret_cast<const char*>(&id.identifier.guid), sizeof id.identifier.guid);
            break;
        default:  // string and byte string
            key += text_of(id.identifier.string);
            break;
    }
    return key;
}

// A listed reference, kept until its parent is expanded.
struct Child {
    OwnedNodeId id;
    std::string key;  // key_of(id), made once
    std::string name;
    std::string display;
    UA_NodeClass node_class = UA_NODECLASS_UNSPECIFIED;
};

// A node waiting on the stack: path joins its browse names with "/", states holds the pattern
// positions reached there, and children stay empty until fetched is set.
struct Entry {
    OwnedNodeId id;
    std::string key;
    std::string path;
    std::string display;
    UA_NodeClass node_class = UA_NODECLASS_UNSPECIFIED;
    int depth = 0;
    PathPattern::States states;
    bool fetched = false;
    std::vector<Child> children;
};

struct Walk {
    Walk(Session& s, const BrowseSettings& b, const std::string& p, const std::string& r, Clock::time_point d)
        : session(s), settings(b), pattern(b.pattern), prefix(p), root_text(r), deadline(d) {}

    Session& session;
    const BrowseSettings& settings;
    PathPattern pattern;
    const std::string& prefix;
    const std::string& root_text;
    Clock::time_point deadline;
    // Nodes per Browse request, lowered by browse() to the server's limit.
    std::size_t batch = kBrowseBatch;
    std::vector<Entry> stack;
    std::unordered_set<std::string> seen;
    bool at_root = true;  // the first listing is the root's

    // An entry at max_depth can still be reported if it matches, but it is never listed.
    bool descends(const Entry& e) const { return e.depth < settings.max_depth && pattern.goes_on(e.states); }

    void take(UA_BrowseResult& result, Entry& e) {
        for (std::size_t r = 0; r < result.referencesSize; ++r) {
            UA_ReferenceDescription& ref = result.references[r];
            if (ref.nodeId.serverIndex != 0) {
                continue;  // on another server
            }
            Child c;
            c.id.take(ref.nodeId.nodeId);
            c.key = key_of(c.id.get());
            c.name = text_of(ref.browseName.name);
            c.display = text_of(ref.displayName.text);
            c.node_class = ref.nodeClass;
            e.children.push_back(std::move(c));
        }
    }

    // A transport failure wins over the service result, and a result count other than the one
    // requested is also made an error before session.check sees it.
    void check(UA_StatusCode sent, UA_StatusCode service_result, std::size_t results, std::size_t wanted) {
        UA_StatusCode status = sent != UA_STATUSCODE_GOOD ? sent : service_result;
        if (status == UA_STATUSCODE_GOOD && results != wanted) {
            status = UA_STATUSCODE_BADUNEXPECTEDERROR;
        }
        session.check(status, prefix, "browse");
    }

    // Lists the children of the entries at slots; an entry whose listing
    // ran out of the server's continuation points stays unfetched (unless
    // alone, then it has none).
    void list_children(const std::vector<std::size_t>& slots, bool alone) {
        // The stack does not change while the request is out, so the borrowed ids stay valid.
        std::vector<UA_BrowseDescription> what(slots.size());
        for (std::size_t k = 0; k < slots.size(); ++k) {
            UA_BrowseDescription& d = what[k];
            UA_BrowseDescription_init(&d);
            d.nodeId = stack[slots[k]].id.get();  // borrowed
            d.browseDirection = UA_BROWSEDIRECTION_FORWARD;
            d.referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_HIERARCHICALREFERENCES);
            d.includeSubtypes = true;
            d.resultMask =
                UA_BROWSERESULTMASK_BROWSENAME | UA_BROWSERESULTMASK_DISPLAYNAME | UA_BROWSERESULTMASK_NODECLASS;
        }
        UA_BrowseRequest request;
        UA_BrowseRequest_init(&request);
        request.requestedMaxReferencesPerNode = kReferencesPerNode;
        request.nodesToBrowse = what.data();
        request.nodesToBrowseSize = what.size();
        UA_BrowseResponse response;
        UA_BrowseResponse_init(&response);
        const UA_StatusCode sent = session.service(&request, &UA_TYPES[UA_TYPES_BROWSEREQUEST], &response,
                                                   &UA_TYPES[UA_TYPES_BROWSERESPONSE], deadline);
        std::vector<std::pair<std::size_t, std::string>> more;  // slot, continuation point
        UA_StatusCode root_status = UA_STATUSCODE_GOOD;
        const bool ok = sent == UA_STATUSCODE_GOOD && response.responseHeader.serviceResult == UA_STATUSCODE_GOOD &&
                        response.resultsSize == slots.size();
        for (std::size_t k = 0; ok && k < slots.size(); ++k) {
            UA_BrowseResult& result = response.results[k];
            Entry& e = stack[slots[k]];
            // A node refused for lack of continuation points stays unfetched so fetch() can list
            // it again alone; when alone, it is marked fetched with whatever came back.
            if (result.statusCode == UA_STATUSCODE_BADNOCONTINUATIONPOINTS && !alone) {
                continue;
            }
            e.fetched = true;
            // Only the root's own bad status ends the walk; a deeper node just gets whatever
            // references its result holds.
            if (at_root && result.statusCode != UA_STATUSCODE_GOOD) {
                root_status = result.statusCode;
            }
            take(result, e);
            if (result.continuationPoint.length > 0) {
                more.emplace_back(slots[k], text_of(result.continuationPoint));
            }
        }
        // Header and count are saved before the clear, which frees the response.
        const UA_StatusCode header = response.responseHeader.serviceResult;
        const std::size_t results = response.resultsSize;
        UA_BrowseResponse_clear(&response);
        at_root = false;
        check(sent, header, results, slots.size());
        if (root_status != UA_STATUSCODE_GOOD) {
            throw NetworkError(prefix + "browse failed for endpoint " + session.settings().endpoint + ": " +
                               UA_StatusCode_name(root_status) + " (root " + root_text + ")");
        }
        // Every continuation point is used up before the next Browse: the
        // server keeps only a few per session.
        while (!more.empty()) {
            // Continuation points go out in batches of the node limit; they borrow the strings in
            // more, which stay unchanged until the request returns.
            const std::size_t count = std::min(batch, more.size());
            std::vector<UA_ByteString> points(count);
            for (std::size_t k = 0; k < count; ++k) {
                points[k].length = more[k].second.size();
                points[k].data = reinterpret_cast<UA_Byte*>(more[k].second.data());
            }
            UA_BrowseNextRequest next;
            UA_BrowseNextRequest_init(&next);
            next.continuationPoints = points.data();
            next.continuationPointsSize = count;
            UA_BrowseNextResponse answer;
            UA_BrowseNextResponse_init(&answer);
            const UA_StatusCode next_sent = session.service(&next, &UA_TYPES[UA_TYPES_BROWSENEXTREQUEST], &answer,
                                                            &UA_TYPES[UA_TYPES_BROWSENEXTRESPONSE], deadline);
            std::vector<std::pair<std::size_t, std::string>> again;
            if (next_sent == UA_STATUSCODE_GOOD && answer.responseHeader.serviceResult == UA_STATUSCODE_GOOD &&
                answer.resultsSize == count) {
                for (std::size_t k = 0; k < count; ++k) {
                    UA_BrowseResult& result = answer.results[k];
                    take(result, stack[more[k].first]);
                    if (result.continuationPoint.length > 0) {
                        again.emplace_back(more[k].first, text_of(result.continuationPoint));
                    }
                }
            }
            const UA_StatusCode next_header = answer.responseHeader.serviceResult;
            const std::size_t next_results = answer.resultsSize;
            UA_BrowseNextResponse_clear(&answer);
            check(next_sent, next_header, next_results, count);
            // The sent batch leaves the front and new points join the back, so the loop ends once
            // the server returns no more.
            more.erase(more.begin(), more.begin() + static_cast<std::ptrdiff_t>(count));
            more.insert(more.end(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
        }
    }

    // Lists the children of the top entry, and with them those of the
    // entries below it that the walk will need next, in one request.
    void fetch(std::size_t top) {
        // Entries below top are visited after it; those that will be expanded and are not yet seen
        // join the same request, up to the batch size.
        std::vector<std::size_t> slots{top};
        for (std::size_t i = top; i-- > 0 && slots.size() < batch;) {
            const Entry& e = stack[i];
            if (e.fetched) {
                break;  // fetched together with an earlier top: so are those below
            }
            if (descends(e) && seen.count(e.key) == 0) {
                slots.push_back(i);
            }
        }
        list_children(slots, slots.size() == 1);
        // The shared request ran out of continuation points for top, so top is listed alone.
        if (!stack[top].fetched) {
            list_children({top}, true);
        }
    }
};

}  // namespace

BrowseResult browse(Session& session, const UA_NodeId& root, const std::string& root_text,
                    const BrowseSettings& settings, const std::string& prefix, Clock::time_point deadline) {
    Walk walk(session, settings, prefix, root_text, deadline);
    // A server limit of zero means none and keeps the default batch.
    const std::uint32_t limit = session.limits(deadline).max_nodes_per_browse;
    if (limit != 0 && limit < walk.batch) {
        walk.batch = limit;
    }
    // The namespace table turns found ids into text through node_id_text.
    const std::vector<std::string>& namespaces = session.namespaces(deadline, prefix, "browse");

    BrowseResult result;
    std::vector<OwnedNodeId> variables;  // the found variables' ids, in order
    std::vector<std::size_t> variable_slots;
    Entry first;
    first.id = OwnedNodeId(root);
    first.states = walk.pattern.start();
    walk.stack.push_back(std::move(first));
    // The root is neither counted nor matched, only marked seen; Walk::at_root is separate and
    // governs only the first listing's error.
    bool at_root = true;
    while (!walk.stack.empty()) {
        const std::size_t top = walk.stack.size() - 1;
        if (!at_root) {
            Entry& e = walk.stack[top];
            // Duplicates are dropped here as well as at push time, since a node reachable by two
            // paths can be on the stack twice before either copy is visited.
            if (!walk.seen.insert(e.key).second) {
                walk.stack.pop_back();
                continue;
            }
            ++result.visited;
            if (walk.pattern.matches(e.states) && (settings.node_classes & e.node_class) != 0) {
                // The limit is tested on the next match, so truncated is set only when a further
                // match exists; e.g. with max_nodes 2, the third match stops the walk.
                if (result.nodes.size() == settings.max_nodes) {
                    result.truncated = true;
                    break;
                }
                FoundNode found;
                found.id_text = node_id_text(e.id.get(), namespaces);
                found.path = e.path;
                found.display_name = e.display;
                found.node_class = e.node_class;
                // Each variable keeps its slot in nodes, so describe_variables can fill in that
                // entry.
                if (e.node_class == UA_NODECLASS_VARIABLE) {
                    variables.emplace_back(e.id.get());
                    variable_slots.push_back(result.nodes.size());
                }
                result.nodes.push_back(std::move(found));
            }
        } else {
            walk.seen.insert(key_of(root));
        }
        at_root = false;
        // Entries that will not descend are popped without a Browse, so leaves and over-deep nodes
        // cost no request.
        if (!walk.descends(walk.stack[top])) {
            walk.stack.pop_back();
            continue;
        }
        if (!walk.stack[top].fetched) {
            walk.fetch(top);
        }
        // The parent is moved out and popped before its children are pushed: push_back may
        // reallocate the stack, and the children must take the parent's place on top.
        Entry parent = std::move(walk.stack[top]);
        walk.stack.pop_back();
        // Reversed onto the stack, so that the first child is visited first.
        for (auto child = parent.children.rbegin(); child != parent.children.rend(); ++child) {
            const PathPattern::States states = walk.pattern.step(parent.states, child->name);
            // A child whose name leaves no reachable position, or that was already visited, is
            // never pushed, which prunes whole subtrees the pattern cannot match.
            if (states.none() || walk.seen.count(child->key) != 0) {
                continue;
            }
            Entry e;
            e.id = std::move(child->id);
            e.key = std::move(child->key);
            e.path = parent.path.empty() ? child->name : parent.path + "/" + child->name;
            e.display = std::move(child->display);
            e.node_class = child->node_class;
            e.depth = parent.depth + 1;
            e.states = states;
            walk.stack.push_back(std::move(e));
        }
    }
    // Variables are described after the walk, also when it stopped at the node limit.
    describe_variables(session, variables, variable_slots, result.nodes, prefix, deadline);
    return result;
}

}  // namespace norvane::live
