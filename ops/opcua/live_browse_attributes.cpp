/*
 * Fills in, for each variable the browse found, the name of its data type, whether it is
 * historized and whether this user may write it. describe_variables reads three attributes per
 * variable in requests no larger than the server's read limit, and collects the distinct data type
 * ids in one list through type_index. Ids the library already knows get their built-in name at
 * once. name_by_supertypes then browses the rest upward, one supertype level per round, until a
 * known type turns up. Only after that are the names copied into the nodes.
 */
#include "live_browse_attributes.hpp"

#include <optional>

namespace norvane::live {

namespace {

// The built-in types by their node id in namespace 0, 1 to 25.
const char* const kBuiltinNames[] = {
    "Boolean",         "SByte",      "Byte",    "Int16",          "UInt16",     "Int32",         "UInt32",
    "Int64",           "UInt64",     "Float",   "Double",         "String",     "DateTime",      "Guid",
    "ByteString",      "XmlElement", "NodeId",  "ExpandedNodeId", "StatusCode", "QualifiedName", "LocalizedText",
    "ExtensionObject", "DataValue",  "Variant", "DiagnosticInfo"};
// There are 25 names, so a namespace 0 id n from 1 to 25 maps to kBuiltinNames[n - 1].
constexpr UA_UInt32 kBuiltinCount = sizeof kBuiltinNames / sizeof kBuiltinNames[0];
constexpr UA_UInt32 kEnumeration = 29;  // its subtypes travel as Int32
// A data type derives from a built-in one in a few steps; a server whose
// chain is longer, or circular, gets no name.
constexpr int kMaxSupertypeSteps = 16;

constexpr UA_UInt32 kAttributes[] = {UA_ATTRIBUTEID_DATATYPE, UA_ATTRIBUTEID_HISTORIZING,
                                     UA_ATTRIBUTEID_USERACCESSLEVEL};
// wanted is laid out variable by variable, so entry i belongs to variable i / kPerVariable and
// asks for attribute kAttributes[i % kPerVariable].
constexpr std::size_t kPerVariable = sizeof kAttributes / sizeof kAttributes[0];

// The built-in type's name when the type shows it without asking the server.
std::optional<std::string> known_name(const UA_NodeId& type) {
    // Fast path with no lookup: for example, id 11 in namespace 0 gives kBuiltinNames[10],
    // "Double".
    if (type.namespaceIndex == 0 && type.identifierType == UA_NODEIDTYPE_NUMERIC) {
        const UA_UInt32 n = type.identifier.numeric;
        if (n >= 1 && n <= kBuiltinCount) {
            return kBuiltinNames[n - 1];
        }
        if (n == kEnumeration) {
            return "Int32";
        }
    }
    const UA_DataType* known = UA_findDataType(&type);
    if (known == nullptr) {
        return std::nullopt;
    }
    // Type kinds count the built-ins from 0 (Boolean) where node ids count from 1, so the kind
    // indexes the table directly.
    if (known->typeKind <= UA_DATATYPEKIND_DIAGNOSTICINFO) {
        return kBuiltinNames[known->typeKind];
    }
    if (known->typeKind == UA_DATATYPEKIND_ENUM) {
        return "Int32";
    }
    // Structures, structures with optional fields and unions all travel encoded as an
    // ExtensionObject.
    if (known->typeKind == UA_DATATYPEKIND_STRUCTURE || known->typeKind == UA_DATATYPEKIND_OPTSTRUCT ||
        known->typeKind == UA_DATATYPEKIND_UNION) {
        return "ExtensionObject";
    }
    // No name here leaves the entry for name_by_supertypes to resolve by asking the server.
    return std::nullopt;
}

// Marks a variable whose DataType read failed; its data_type is left untouched at the end.
constexpr std::size_t kNoType = static_cast<std::size_t>(-1);

// The type's index in types, added when new. A server has a few data types
// and lists variables of one type together: the search starts at the last.
std::size_t type_index(std::vector<std::pair<OwnedNodeId, std::optional<std::string>>>& types, const UA_NodeId& type,
                       std::size_t last) {
    // When variables of one type come in a row, the hint hits without a scan. Otherwise a linear
    // scan runs, which stays cheap because servers define few types.
    if (last < types.size() && UA_NodeId_equal(&types[last].first.get(), &type)) {
        return last;
    }
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (UA_NodeId_equal(&types[i].first.get(), &type)) {
            return i;
        }
    }
    // The id is stored in an OwnedNodeId so that it outlives the read response it came from.
    types.emplace_back(OwnedNodeId(type), known_name(type));
    return types.size() - 1;
}

void check_response(Session& session, UA_StatusCode sent, UA_StatusCode service_result, std::size_t results,
                    std::size_t wanted, const std::string& prefix) {
    // A failed send wins over the service result. A good reply whose result count differs from the
    // request still fails, because results are matched to requests by position.
    UA_StatusCode status = sent != UA_STATUSCODE_GOOD ? sent : service_result;
    if (status == UA_STATUSCODE_GOOD && results != wanted) {
        status = UA_STATUSCODE_BADUNEXPECTEDERROR;
    }
    session.check(status, prefix, "browse");
}

// Names the types the server defines itself by walking up their supertypes,
// all types a step at a time.
void name_by_supertypes(Session& session, std::vector<std::pair<OwnedNodeId, std::optional<std::string>>>& types,
                        std::size_t batch, const std::string& prefix, Clock::time_point deadline) {
    // Holds pointers into the names in types. They stay valid because types does not grow while
    // this function runs.
    std::vector<std::pair<std::optional<std::string>*, OwnedNodeId>> open;  // name to fill, current type
    for (auto& type : types) {
        if (!type.second) {
            open.emplace_back(&type.second, OwnedNodeId(type.first.get()));
        }
    }
    // Each round keeps only the types whose parent was still unknown. Types still open after
    // kMaxSupertypeSteps rounds stay nameless.
    for (int step = 0; step < kMaxSupertypeSteps && !open.empty(); ++step) {
        std::vector<std::pair<std::optional<std::string>*, OwnedNodeId>> still;
        for (std::size_t start = 0; start < open.size(); start += batch) {
            const std::size_t count = std::min(batch, open.size() - start);
            std::vector<UA_BrowseDescription> what(count);
            for (std::size_t k = 0; k < count; ++k) {
                UA_BrowseDescription_init(&what[k]);
                // The description points at the id owned by open, so open must outlive the
                // request. The request itself is never cleared.
                what[k].nodeId = open[start + k].second.get();  // borrowed
                what[k].browseDirection = UA_BROWSEDIRECTION_INVERSE;
                what[k].referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_HASSUBTYPE);
                what[k].nodeClassMask = UA_NODECLASS_DATATYPE;
            }
            UA_BrowseRequest request;
            UA_BrowseRequest_init(&request);
            // Only the first reference is read, so one per node is enough.
            request.requestedMaxReferencesPerNode = 1;
            request.nodesToBrowse = what.data();
            request.nodesToBrowseSize = count;
            UA_BrowseResponse response;
            UA_BrowseResponse_init(&response);
            const UA_StatusCode sent = session.service(&request, &UA_TYPES[UA_TYPES_BROWSEREQUEST], &response,
                                                       &UA_TYPES[UA_TYPES_BROWSERESPONSE], deadline);
            const bool ok = sent == UA_STATUSCODE_GOOD && response.responseHeader.serviceResult == UA_STATUSCODE_GOOD &&
                            response.resultsSize == count;
            for (std::size_t k = 0; ok && k < count; ++k) {
                UA_BrowseResult& result = response.results[k];
                // A supertype on another server cannot be named, so that type stays without one.
                if (result.referencesSize == 0 || result.references[0].nodeId.serverIndex != 0) {
                    continue;  // no supertype: no name
                }
                UA_NodeId& parent = result.references[0].nodeId.nodeId;
                if (auto name = known_name(parent)) {
                    *open[start + k].first = std::move(name);
                } else {
                    still.emplace_back(open[start + k].first, OwnedNodeId());
                    // The parent is kept in still before the response is cleared below, and
                    // becomes the node browsed in the next round.
                    still.back().second.take(parent);
                }
            }
            // The header and count are saved, then the response is cleared, and only then may
            // check_response throw. This way a failure does not leave the response allocated.
            const UA_StatusCode header = response.responseHeader.serviceResult;
            const std::size_t results = response.resultsSize;
            UA_BrowseResponse_clear(&response);
            check_response(session, sent, header, results, count, prefix);
        }
        open = std::move(still);
    }
}

}  // namespace

void describe_variables(Session& session, const std::vector<OwnedNodeId>& variables,
                        const std::vector<std::size_t>& slots, std::vector<FoundNode>& nodes, const std::string& prefix,
                        Clock::time_point deadline) {
    // With no variables, no limits are asked for and no request is sent.
    if (variables.empty()) {
        return;
    }
    const ServerLimits& limits = session.limits(deadline);
    std::vector<UA_ReadValueId> wanted(variables.size() * kPerVariable);
    for (std::size_t v = 0; v < variables.size(); ++v) {
        for (std::size_t a = 0; a < kPerVariable; ++a) {
            UA_ReadValueId& id = wanted[v * kPerVariable + a];
            UA_ReadValueId_init(&id);
            id.nodeId = variables[v].get();  // borrowed
            id.attributeId = kAttributes[a];
        }
    }
    // The data types, each named once however many variables share it.
    std::vector<std::pair<OwnedNodeId, std::optional<std::string>>> types;
    std::vector<std::size_t> type_of(variables.size(), kNoType);
    // A limit of 0 means no limit, giving one request for everything. For example, 1000 variables
    // make 3000 ids; with a limit of 1000 that is 3 requests. A variable's three attributes may
    // fall into two requests, which the index arithmetic below handles.
    const std::size_t limit = limits.max_nodes_per_read == 0 ? wanted.size() : limits.max_nodes_per_read;
    for (std::size_t start = 0; start < wanted.size(); start += limit) {
        const std::size_t count = std::min(limit, wanted.size() - start);
        UA_ReadRequest request;
        UA_ReadRequest_init(&request);
        request.nodesToRead = &wanted[start];
        request.nodesToReadSize = count;
        request.timestampsToReturn = UA_TIMESTAMPSTORETURN_NEITHER;
        UA_ReadResponse response;
        UA_ReadResponse_init(&response);
        const UA_StatusCode sent = session.service(&request, &UA_TYPES[UA_TYPES_READREQUEST], &response,
                                                   &UA_TYPES[UA_TYPES_READRESPONSE], deadline);
        const bool ok = sent == UA_STATUSCODE_GOOD && response.responseHeader.serviceResult == UA_STATUSCODE_GOOD &&
                        response.resultsSize == count;
        // When ok is false nothing is filled in, and check_response below throws once the response
        // is cleared.
        for (std::size_t k = 0; ok && k < count; ++k) {
            const std::size_t v = (start + k) / kPerVariable;
            const UA_DataValue& value = response.results[k];
            // A value with a status other than Good counts as missing; a value with no status
            // counts as good.
            const bool good = value.hasValue && (!value.hasStatus || value.status == UA_STATUSCODE_GOOD);
            FoundNode& node = nodes[slots[v]];
            switch (kAttributes[(start + k) % kPerVariable]) {
                case UA_ATTRIBUTEID_DATATYPE:
                    if (good && UA_Variant_hasScalarType(&value.value, &UA_TYPES[UA_TYPES_NODEID])) {
                        const auto* type = static_cast<const UA_NodeId*>(value.value.data);
                        // The previous variable's DataType was read earlier in the same order, so
                        // its index is the hint. If that variable had no type, kNoType is out of
                        // range and type_index just scans.
                        type_of[v] = type_index(types, *type, v == 0 ? 0 : type_of[v - 1]);
                    }
                    break;
                case UA_ATTRIBUTEID_HISTORIZING:
                    node.historizing = good && UA_Variant_hasScalarType(&value.value, &UA_TYPES[UA_TYPES_BOOLEAN]) &&
                                       *static_cast<const UA_Boolean*>(value.value.data);
                    break;
                default:  // the user's access level
                    // Writable only when the user's access level has the write bit set. A missing
                    // or non-Byte value means not writable.
                    node.writable = good && UA_Variant_hasScalarType(&value.value, &UA_TYPES[UA_TYPES_BYTE]) &&
                                    (*static_cast<const UA_Byte*>(value.value.data) & UA_ACCESSLEVELMASK_WRITE) != 0;
                    break;
            }
        }
        const UA_StatusCode header = response.responseHeader.serviceResult;
        const std::size_t results = response.resultsSize;
        UA_ReadResponse_clear(&response);
        check_response(session, sent, header, results, count, prefix);
    }
    const std::uint32_t browse_limit = limits.max_nodes_per_browse;
    // A browse limit of 0 means no limit; types.size() + 1 keeps the batch size above zero so the
    // batching loop always advances.
    name_by_supertypes(session, types, browse_limit == 0 ? types.size() + 1 : browse_limit, prefix, deadline);
    for (std::size_t v = 0; v < variables.size(); ++v) {
        if (type_of[v] != kNoType) {
            // Copies the name, which is empty when the supertype walk found none.
            nodes[slots[v]].data_type = types[type_of[v]].second;
        }
    }
}

}  // namespace norvane::live
