// The live browse op: the nodes below a root whose browse path matches a
// pattern, with what a caller needs to read them, on a pooled session.
#include <pybind11/pybind11.h>

#include <string_view>

#include "live_browse.hpp"
#include "live_ops.hpp"
#include "live_pool.hpp"
#include "live_request.hpp"
#include "nul_text.hpp"

namespace py = pybind11;

namespace norvane::live {

namespace {

// Every message this op raises starts with this prefix, passed to each helper that can fail.
const std::string kPrefix = "opcua_browse_op: ";
// Root used when the payload has no "root" key.
const std::string kObjectsFolder = "i=85";

// One row per node class the op accepts. read_node_classes maps a payload name to its class
// through this table, and class_name maps a class back to its name.
struct NodeClassName {
    const char* name;
    UA_NodeClass node_class;
};
constexpr NodeClassName kNodeClasses[] = {
    {"Object", UA_NODECLASS_OBJECT}, {"Variable", UA_NODECLASS_VARIABLE}, {"Method", UA_NODECLASS_METHOD}};

std::vector<std::string> read_pattern(py::dict payload) {
    const std::string text = str_key(payload, "pattern", kPrefix).value_or("**");
    if (has_nul(text)) {
        bad_input(kPrefix, "\"pattern\" holds a NUL byte");
    }
    std::vector<std::string> names;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('/', start);
        // When no "/" follows, the rest of the text from start is the last name; otherwise only
        // the end - start characters before the "/" are taken.
        names.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (names.back().empty()) {
            bad_input(kPrefix, "\"pattern\" " + text + " has an empty name (names are separated by a single \"/\")");
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    // The count is checked only after the whole text is split, so an empty name is reported first.
    if (names.size() > PathPattern::kMaxNames) {
        bad_input(kPrefix, "\"pattern\" has more than " + std::to_string(PathPattern::kMaxNames) + " names");
    }
    return names;
}

// Turns "nodeClasses" into a bit mask of node classes; an absent key means Variables only. A
// repeated name is harmless because its bit is ORed in again.
std::uint32_t read_node_classes(py::dict payload) {
    if (!payload.contains("nodeClasses")) {
        return UA_NODECLASS_VARIABLE;
    }
    py::object value = payload["nodeClasses"];
    const std::string choices = "(Object, Variable, Method)";
    if (!py::isinstance<py::list>(value) && !py::isinstance<py::tuple>(value)) {
        bad_input(kPrefix, "\"nodeClasses\" must be a list of node classes " + choices);
    }
    std::uint32_t mask = 0;
    for (auto item : value) {
        if (!py::isinstance<py::str>(item)) {
            bad_input(kPrefix, "\"nodeClasses\" must be a list of node classes " + choices);
        }
        const std::string name = item.cast<std::string>();
        std::uint32_t found = 0;
        for (const NodeClassName& c : kNodeClasses) {
            if (name == c.name) {
                found = c.node_class;
            }
        }
        // The node class constants are nonzero bits, so zero can only mean the name matched no
        // row.
        if (found == 0) {
            bad_input(kPrefix, "unknown node class " + show_nul(name) + " in \"nodeClasses\" " + choices);
        }
        mask |= found;
    }
    // Only an empty list reaches this check, since every listed name adds a nonzero bit.
    if (mask == 0) {
        bad_input(kPrefix, "\"nodeClasses\" names no node class " + choices);
    }
    return mask;
}

// Gives the payload name for a found node's class, the inverse of the lookup in read_node_classes.
const char* class_name(UA_NodeClass node_class) {
    for (const NodeClassName& c : kNodeClasses) {
        if (node_class == c.node_class) {
            return c.name;
        }
    }
    return "Unspecified";  // never returned: only the classes above are asked for
}

}  // namespace

void opcua_browse_op(pipeline::Data& data) {
    py::dict payload = data.payload;
    BrowseSettings settings;
    const std::string root_text = str_key(payload, "root", kPrefix).value_or(kObjectsFolder);
    // The root is parsed before any connection, so malformed syntax fails as bad input. Any other
    // status is left for resolution inside the session.
    const NodeIds root({{"root", root_text}});
    if (!root[0] && root.status(0) == UA_STATUSCODE_BADNODEIDINVALID) {
        bad_input(kPrefix, "\"root\" " + show_nul(root_text) + " is no node id (\"ns=N;\" or \"nsu=URI;\", then " +
                               "i=, s=, g= or b=)");
    }
    settings.pattern = read_pattern(payload);
    settings.node_classes = read_node_classes(payload);
    // The default comes from BrowseSettings, and the payload may set any depth from 1 to 64.
    settings.max_depth = static_cast<int>(int_key(payload, "maxDepth", settings.max_depth, 1, 64, kPrefix));
    settings.max_nodes = static_cast<std::size_t>(int_key(payload, "maxNodes", 100000, 1, 100000000, kPrefix));
    const ConnectionRequest request = read_connection(payload, kPrefix);
    // One deadline, set before connecting, covers connecting, resolving the root and the browse
    // itself.
    const Clock::time_point deadline = Clock::now() + request.timeout;

    BrowseResult result;
    {
        // The GIL is released for the network work, and the callback touches only C++ objects.
        py::gil_scoped_release release;
        with_session(request.settings, kPrefix, "browse", deadline, [&](Session& session) {
            // The root's own id cannot change, but an id by URI is resolved
            // again on every (re)connection: the server's indexes may have moved.
            NodeIds resolved({{"root", root_text}});
            resolved.resolve(session, deadline, kPrefix, "browse");
            // The id parsed but cannot be resolved on this server, so this is reported as a
            // network failure and not as bad input.
            if (!resolved[0]) {
                throw NetworkError(kPrefix + "browse failed for endpoint " + request.settings.endpoint + ": " +
                                   UA_StatusCode_name(resolved.status(0)) + " (root " + root_text + ")");
            }
            // A rerun of the callback overwrites any partial result from an earlier attempt.
            result = browse(session, *resolved[0], root_text, settings, kPrefix, deadline);
        });
    }

    // These keys are built once and shared by every node's dict.
    const py::str node_id("nodeId"), browse_path("browsePath"), display_name("displayName"), node_class("nodeClass"),
        data_type("dataType"), historizing("historizing"), writable("writable");
    // The list is sized up front and filled by index.
    py::list nodes(result.nodes.size());
    for (std::size_t i = 0; i < result.nodes.size(); ++i) {
        const FoundNode& found = result.nodes[i];
        const bool variable = found.node_class == UA_NODECLASS_VARIABLE;
        py::dict d;
        d[node_id] = found.id_text;
        d[browse_path] = found.path;
        d[display_name] = found.display_name;
        d[node_class] = class_name(found.node_class);
        // A node without a data type gets None.
        d[data_type] = found.data_type ? py::object(py::str(*found.data_type)) : py::object(py::none());
        // Only Variables carry historizing and writable flags; every other class gets None for
        // both.
        d[historizing] = variable ? py::object(py::bool_(found.historizing)) : py::object(py::none());
        d[writable] = variable ? py::object(py::bool_(found.writable)) : py::object(py::none());
        nodes[i] = std::move(d);
    }
    py::dict summary;
    summary["visited"] = result.visited;
    summary["returned"] = result.nodes.size();
    summary["truncated"] = result.truncated;
    // payload refers to the same dict as data.payload, so the caller sees both new keys.
    payload["opcua_nodes"] = nodes;
    payload["opcua_browse"] = summary;
}

}  // namespace norvane::live
