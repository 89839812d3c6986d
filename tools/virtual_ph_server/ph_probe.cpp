// ph-probe: a small OPC UA client for checking virtual-ph-server from tests,
// since Python has no OPC UA client here. Prints results on stdout, one per
// line; the library's own log stays silent.
//
//   ph-probe endpoints URL
//       one line per endpoint: SECURITY_POLICY_URI MODE (None, Sign, SignAndEncrypt)
//   ph-probe read URL NODE... [--user NAME:PASSWORD] [--attribute ID]
//       one line per node: STATUS_NAME VALUE (VALUE "-" when there is none);
//       the Value attribute unless another attribute id is given
//   ph-probe subscribe URL NODE SECONDS SAMPLING_MS PUBLISHING_MS QUEUE
//       "revised SAMPLING_MS PUBLISHING_MS QUEUE", then every received UInt32
//       value of NODE, one per line, until SECONDS have passed
//   ph-probe namespaces URL
//       the server's namespace array: "INDEX URI" per line
//   ph-probe history URL NODE START END [PER_REQUEST] [--bounds] [--release-after K]
//       a raw HistoryRead (START, END: 100 ns ticks since the Unix epoch, 0
//       for open), following continuation points (releasing them on request K,
//       counted from 0): "TICKS STATUS VALUE" per value (TICKS: 100 ns since
//       the Unix epoch), then "result STATUS requests N [continuation]"
//   ph-probe browse URL NODE [MAX_REFS]
//       the node's hierarchical forward references, through BrowseNext:
//       "NS:BROWSENAME NODEID CLASS" per line, then "requests N"
//   ph-probe events URL NODE SECONDS [COUNT]
//       "subscribed", then per event of NODE (until SECONDS or COUNT events):
//       SEVERITY SOURCENAME SOURCENODE TICKS MESSAGE, tab-separated
//   ph-probe timeouts URL SESSION_MS PUBLISHING_MS LIFETIME KEEPALIVE
//       "session REVISED_MS", "subscription PUBLISHING_MS LIFETIME KEEPALIVE"
//   ph-probe batch URL read|browse|monitor|history COUNT NODE
//       one request naming NODE COUNT times: its service result
//
// Exit status: 0 on success, 1 when the connection or a request fails (the
// status name on stderr), 2 on bad arguments.
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/client_subscriptions.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "quiet_logger.hpp"
#include "security.hpp"

namespace {

// The logger is put in place before UA_ClientConfig_setDefault fills in the remaining defaults,
// and the memset gives every field a defined zero start for it. The caller owns the returned
// client and ends it with UA_Client_delete.
UA_Client* new_client() {
    UA_ClientConfig config;
    std::memset(&config, 0, sizeof config);
    config.logging = norvane::opcua::new_quiet_logger();
    UA_ClientConfig_setDefault(&config);
    return UA_Client_newWithConfig(&config);
}

// Reports a failure as the operation's name and the status code's symbolic name on stderr, and
// returns 1, the exit status for a failed connection or request, so that callers can write return
// fail(...).
int fail(const char* what, UA_StatusCode status) {
    std::fprintf(stderr, "ph-probe: %s: %s\n", what, UA_StatusCode_name(status));
    return 1;
}

// GetEndpoints needs no session, so there is no connect here. The returned list belongs to the
// caller and is freed only on success, the only case in which it was filled.
int endpoints(const char* url) {
    UA_Client* client = new_client();
    size_t count = 0;
    UA_EndpointDescription* list = nullptr;
    const UA_StatusCode status = UA_Client_getEndpoints(client, url, &count, &list);
    if (status == UA_STATUSCODE_GOOD) {
        for (size_t i = 0; i < count; ++i) {
            // A UA_String carries no terminating NUL, so the URI is printed with a length-bounded
            // %.*s.
            std::printf("%.*s %s\n", static_cast<int>(list[i].securityPolicyUri.length),
                        reinterpret_cast<const char*>(list[i].securityPolicyUri.data),
                        norvane::opcua::mode_name(list[i].securityMode));
        }
        UA_Array_delete(list, count, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]);
    }
    UA_Client_delete(client);
    // The client is deleted before the status is turned into the exit code: 0 on Good, otherwise 1
    // with the status name on stderr.
    return status == UA_STATUSCODE_GOOD ? 0 : fail("GetEndpoints", status);
}

// Prints only Double, Boolean, Byte and UInt32 scalars. An empty variant prints "-" and anything
// else, arrays and types such as Float, Int32 or String included, prints "?". %.17g prints enough
// digits for the double to read back exactly, so 7.1 comes out as 7.0999999999999996.
void print_value(const UA_Variant& v) {
    if (UA_Variant_hasScalarType(&v, &UA_TYPES[UA_TYPES_DOUBLE])) {
        std::printf("%.17g", *static_cast<const UA_Double*>(v.data));
    } else if (UA_Variant_hasScalarType(&v, &UA_TYPES[UA_TYPES_BOOLEAN])) {
        std::printf("%s", *static_cast<const UA_Boolean*>(v.data) ? "true" : "false");
    } else if (UA_Variant_hasScalarType(&v, &UA_TYPES[UA_TYPES_BYTE])) {
        std::printf("%u", static_cast<unsigned>(*static_cast<const UA_Byte*>(v.data)));
    } else if (UA_Variant_hasScalarType(&v, &UA_TYPES[UA_TYPES_UINT32])) {
        std::printf("%u", static_cast<unsigned>(*static_cast<const UA_UInt32*>(v.data)));
    } else if (UA_Variant_isEmpty(&v)) {
        std::printf("-");
    } else {
        std::printf("?");
    }
}

// Sends one Read request per node, so a bad node id or a failed read affects only its own output
// line. A login "NAME:PASSWORD" is split at its first colon: "op:pa:ss" gives the name "op" and
// the password "pa:ss". Without a colon the whole text is the name and the password is empty.
int read(const char* url, const std::vector<std::string>& nodes, const std::string& user, UA_UInt32 attribute) {
    UA_Client* client = new_client();
    UA_StatusCode status;
    if (user.empty()) {
        status = UA_Client_connect(client, url);
    } else {
        const auto colon = user.find(':');
        status = UA_Client_connectUsername(client, url, user.substr(0, colon).c_str(),
                                           colon == std::string::npos ? "" : user.substr(colon + 1).c_str());
    }
    if (status != UA_STATUSCODE_GOOD) {
        UA_Client_delete(client);
        return fail("connect", status);
    }
    // The output keeps one line per node in argument order, whatever happens to each node, so a
    // test can pair lines with the nodes it asked for.
    for (const std::string& text : nodes) {
        UA_ReadValueId id;
        UA_ReadValueId_init(&id);
        id.attributeId = attribute;
        // The node id is parsed from its text form, such as ns=2;s=VirtualPhMeter01.pH. A text
        // that does not parse prints BadNodeIdInvalid without any request to the server, and the
        // loop moves on to the next node.
        if (UA_NodeId_parse(&id.nodeId, UA_STRING(const_cast<char*>(text.c_str()))) != UA_STATUSCODE_GOOD) {
            std::printf("BadNodeIdInvalid -\n");
            continue;
        }
        UA_ReadRequest request;
        UA_ReadRequest_init(&request);
        // The request only points at the stack-held id, so the request itself is never cleared;
        // the response and the parsed node id are.
        request.nodesToRead = &id;
        request.nodesToReadSize = 1;
        UA_ReadResponse response = UA_Client_Service_read(client, request);
        // A failed service, or a result count other than one, prints the service result with "-"
        // as the value. Otherwise the operation's own status is printed, such as BadSensorFailure
        // for a faulty variable, followed by its value.
        if (response.responseHeader.serviceResult != UA_STATUSCODE_GOOD || response.resultsSize != 1) {
            std::printf("%s -\n", UA_StatusCode_name(response.responseHeader.serviceResult));
        } else {
            std::printf("%s ", UA_StatusCode_name(response.results[0].status));
            print_value(response.results[0].value);
            std::printf("\n");
        }
        UA_ReadResponse_clear(&response);
        UA_NodeId_clear(&id.nodeId);
    }
    UA_Client_disconnect(client);
    UA_Client_delete(client);
    return 0;
}

// Prints only UInt32 scalars, one per line; notifications of any other type, or without a value,
// are dropped without output.
void on_change(UA_Client*, UA_UInt32, void*, UA_UInt32, void*, UA_DataValue* value) {
    if (value->hasValue && UA_Variant_hasScalarType(&value->value, &UA_TYPES[UA_TYPES_UINT32])) {
        std::printf("%u\n", static_cast<unsigned>(*static_cast<const UA_UInt32*>(value->value.data)));
    }
}

// Creates a subscription and one data-change item on NODE, prints the revised parameters, and then
// pumps the client in 20 ms slices until SECONDS have passed. Notifications reach on_change from
// inside UA_Client_run_iterate, so nothing is printed outside that loop. A failing iteration ends
// the wait early and exits 1.
int subscribe(const char* url, const char* node, double seconds, double sampling, double publishing, UA_UInt32 queue) {
    UA_Client* client = new_client();
    UA_StatusCode status = UA_Client_connect(client, url);
    if (status != UA_STATUSCODE_GOOD) {
        UA_Client_delete(client);
        return fail("connect", status);
    }
    // The library's defaults stand for lifetime, keep-alive and the other subscription parameters;
    // only the publishing interval comes from the command line.
    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    request.requestedPublishingInterval = publishing;
    UA_CreateSubscriptionResponse sub = UA_Client_Subscriptions_create(client, request, nullptr, nullptr, nullptr);
    if (sub.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
        UA_Client_delete(client);
        return fail("CreateSubscription", sub.responseHeader.serviceResult);
    }
    // The default request watches the Value attribute; its null node id is then replaced with the
    // parsed NODE.
    UA_MonitoredItemCreateRequest item = UA_MonitoredItemCreateRequest_default(UA_NODEID_NULL);
    UA_NodeId_parse(&item.itemToMonitor.nodeId, UA_STRING(const_cast<char*>(node)));
    item.requestedParameters.samplingInterval = sampling;
    item.requestedParameters.queueSize = queue;
    // With a full queue the oldest value is dropped, so a slow reader keeps the newest values.
    item.requestedParameters.discardOldest = true;
    UA_MonitoredItemCreateResult created = UA_Client_MonitoredItems_createDataChange(
        client, sub.subscriptionId, UA_TIMESTAMPSTORETURN_BOTH, item, nullptr, on_change, nullptr);
    UA_NodeId_clear(&item.itemToMonitor.nodeId);
    if (created.statusCode != UA_STATUSCODE_GOOD) {
        UA_Client_delete(client);
        return fail("CreateMonitoredItem", created.statusCode);
    }
    // The revised sampling interval comes from the monitored item and the revised publishing
    // interval from the subscription. Against virtual-ph-server, whose sampling limits are 0 to 0,
    // the first number reads 0.
    std::printf("revised %g %g %u\n", created.revisedSamplingInterval, sub.revisedPublishingInterval,
                static_cast<unsigned>(created.revisedQueueSize));
    // steady_clock keeps the wait unaffected by changes to the wall clock. SECONDS may have a
    // fraction, such as 1.5.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Stopping on a non-Good status keeps a dropped connection from spinning until the deadline;
    // the status then decides the exit code.
    while (std::chrono::steady_clock::now() < end && status == UA_STATUSCODE_GOOD) {
        status = UA_Client_run_iterate(client, 20);
    }
    UA_Client_disconnect(client);
    UA_Client_delete(client);
    return status == UA_STATUSCODE_GOOD ? 0 : fail("run", status);
}

// Connects anonymously. It returns the connected client, which the caller ends with close(), or
// nullptr after deleting the client, with the failing status left in status either way.
UA_Client* connected(const char* url, UA_StatusCode& status) {
    UA_Client* client = new_client();
    status = UA_Client_connect(client, url);
    if (status != UA_STATUSCODE_GOOD) {
        UA_Client_delete(client);
        return nullptr;
    }
    return client;
}

void close(UA_Client* client) {
    UA_Client_disconnect(client);
    UA_Client_delete(client);
}

// The returned id may hold memory of its own (string ids do), which the caller releases with
// UA_NodeId_clear or the clear of a structure holding it.
UA_NodeId parse_node(const char* text) {
    UA_NodeId id = UA_NODEID_NULL;
    UA_NodeId_parse(&id, UA_STRING(const_cast<char*>(text)));
    return id;
}

// The bytes are not NUL-terminated, so the length bounds the print.
void print_text(const UA_String& s) {
    std::printf("%.*s", static_cast<int>(s.length), reinterpret_cast<const char*>(s.data));
}

// UA_NodeId_print allocates the text, so it is copied into a std::string and freed before
// returning.
std::string node_text(const UA_NodeId& id) {
    UA_String out = UA_STRING_NULL;
    UA_NodeId_print(&id, &out);
    std::string text(reinterpret_cast<const char*>(out.data), out.length);
    UA_String_clear(&out);
    return text;
}

// 100-ns ticks since the Unix epoch: exact, unlike seconds in a double.
long long unix_ticks(UA_DateTime t) { return static_cast<long long>(t - UA_DATETIME_UNIX_EPOCH); }

// Turns a decimal count of 100 ns ticks since the Unix epoch into an OPC UA DateTime: 10000000
// becomes one second after the epoch. A value of 0 stays DateTime 0, an open end; atoll also
// yields 0 for text that is not a number, which therefore reads as open too.
UA_DateTime parse_time(const char* text) {
    const long long ticks = std::atoll(text);
    return ticks == 0 ? 0 : UA_DATETIME_UNIX_EPOCH + ticks;
}

// Reads the standard namespace-0 array of namespace URIs and prints each URI with its index.
// Against virtual-ph-server with --namespace-padding 3, the padding URIs show at 2 to 4 and the
// simulator's own at 5.
int namespaces(const char* url) {
    UA_StatusCode status;
    UA_Client* client = connected(url, status);
    if (client == nullptr) {
        return fail("connect", status);
    }
    UA_Variant value;
    UA_Variant_init(&value);
    status = UA_Client_readValueAttribute(client, UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_NAMESPACEARRAY), &value);
    // A Good read whose value is not a String array prints nothing and still exits 0.
    if (status == UA_STATUSCODE_GOOD && UA_Variant_hasArrayType(&value, &UA_TYPES[UA_TYPES_STRING])) {
        const auto* uris = static_cast<const UA_String*>(value.data);
        for (size_t i = 0; i < value.arrayLength; ++i) {
            std::printf("%zu ", i);
            print_text(uris[i]);
            std::printf("\n");
        }
    }
    UA_Variant_clear(&value);
    close(client);
    return status == UA_STATUSCODE_GOOD ? 0 : fail("Read", status);
}

// One HistoryRead after another, following the continuation points.
int history(const char* url, const char* node, const char* start, const char* end, UA_UInt32 per_request, bool bounds,
            int release_after) {
    // Each HistoryRead reads raw values of one node. The loop sends the next request with the
    // previous continuation point, until a point is released, none comes back, or a request or its
    // result fails.
    UA_StatusCode status;
    UA_Client* client = connected(url, status);
    if (client == nullptr) {
        return fail("connect", status);
    }
    UA_ReadRawModifiedDetails details;
    UA_ReadRawModifiedDetails_init(&details);
    details.startTime = parse_time(start);
    details.endTime = parse_time(end);
    // numValuesPerNode 0 asks for no limit per request, and then the server alone decides where to
    // cut with a continuation point.
    details.numValuesPerNode = per_request;
    details.returnBounds = bounds;
    UA_HistoryReadValueId item;
    UA_HistoryReadValueId_init(&item);
    // item owns the parsed node id and, between requests, the current continuation point; both are
    // freed by the single clear after the loop.
    item.nodeId = parse_node(node);
    int requests = 0;
    UA_StatusCode result = UA_STATUSCODE_GOOD;
    for (;;) {
        UA_HistoryReadRequest request;
        UA_HistoryReadRequest_init(&request);
        // The extension object only points at the stack-held details, which stay valid for the
        // whole loop; the request is never cleared for that reason.
        UA_ExtensionObject_setValue(&request.historyReadDetails, &details, &UA_TYPES[UA_TYPES_READRAWMODIFIEDDETAILS]);
        request.timestampsToReturn = UA_TIMESTAMPSTORETURN_SOURCE;
        request.nodesToRead = &item;
        request.nodesToReadSize = 1;
        // Request K, counted from 0, asks the server to release the point instead of reading on.
        // With --release-after 1 the first request reads and the second releases; the default -1
        // never releases.
        request.releaseContinuationPoints = release_after >= 0 && requests == release_after;
        UA_HistoryReadResponse response = UA_Client_Service_historyRead(client, request);
        ++requests;
        status = response.responseHeader.serviceResult;
        // A failed service ends the loop; result keeps the operation status of the last answered
        // request, Good if none was answered.
        if (status != UA_STATUSCODE_GOOD || response.resultsSize != 1) {
            UA_HistoryReadResponse_clear(&response);
            break;
        }
        UA_HistoryReadResult& r = response.results[0];
        result = r.statusCode;
        // Values are printed only when the result decodes as HistoryData; any other or undecoded
        // content is skipped without a line.
        if (r.historyData.encoding == UA_EXTENSIONOBJECT_DECODED &&
            r.historyData.content.decoded.type == &UA_TYPES[UA_TYPES_HISTORYDATA]) {
            const auto* data = static_cast<const UA_HistoryData*>(r.historyData.content.decoded.data);
            for (size_t i = 0; i < data->dataValuesSize; ++i) {
                const UA_DataValue& dv = data->dataValues[i];
                std::printf("%lld %s ", unix_ticks(dv.sourceTimestamp), UA_StatusCode_name(dv.status));
                print_value(dv.value);
                std::printf("\n");
            }
        }
        // The old point is freed and the new one is moved out of the response, so clearing the
        // response does not free it and the next request carries it.
        UA_ByteString_clear(&item.continuationPoint);
        std::swap(item.continuationPoint, r.continuationPoint);
        UA_HistoryReadResponse_clear(&response);
        // The top bit of a status code marks Bad severity, so a Bad operation result, such as
        // BadHistoryOperationUnsupported, stops the loop just as a release request or a missing
        // continuation point does.
        if (item.continuationPoint.length == 0 || request.releaseContinuationPoints || result & 0x80000000) {
            break;
        }
    }
    // "continuation" shows that the loop stopped while still holding a point, as after a Bad
    // result that came with one.
    std::printf("result %s requests %d%s\n", UA_StatusCode_name(result), requests,
                item.continuationPoint.length > 0 ? " continuation" : "");
    UA_HistoryReadValueId_clear(&item);
    close(client);
    // The exit status follows the service result only: a Bad operation result still exits 0,
    // having been printed on the result line.
    return status == UA_STATUSCODE_GOOD ? 0 : fail("HistoryRead", status);
}

// Only Object, Variable and Method are named; every other node class prints as "Other".
const char* class_name(UA_NodeClass c) {
    switch (c) {
        case UA_NODECLASS_OBJECT:
            return "Object";
        case UA_NODECLASS_VARIABLE:
            return "Variable";
        case UA_NODECLASS_METHOD:
            return "Method";
        default:
            return "Other";
    }
}

// The hierarchical references of one node, Browse then BrowseNext.
int browse(const char* url, const char* node, UA_UInt32 max_references) {
    // Browses forward along HierarchicalReferences and their subtypes, so children linked by
    // Organizes, HasComponent and HasProperty are listed, then pages with BrowseNext while the
    // server hands back a continuation point.
    UA_StatusCode status;
    UA_Client* client = connected(url, status);
    if (client == nullptr) {
        return fail("connect", status);
    }
    UA_BrowseDescription description;
    UA_BrowseDescription_init(&description);
    description.nodeId = parse_node(node);
    description.browseDirection = UA_BROWSEDIRECTION_FORWARD;
    description.referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_HIERARCHICALREFERENCES);
    description.includeSubtypes = true;
    description.resultMask = UA_BROWSERESULTMASK_ALL;
    UA_BrowseRequest request;
    UA_BrowseRequest_init(&request);
    request.nodesToBrowse = &description;
    request.nodesToBrowseSize = 1;
    // 0 sets no limit from the client's side, which leaves the paging to the server's own
    // maxReferencesPerNode.
    request.requestedMaxReferencesPerNode = max_references;
    UA_BrowseResponse response = UA_Client_Service_browse(client, request);
    // The node id is freed at once, since only the first Browse uses the description.
    UA_NodeId_clear(&description.nodeId);
    int requests = 1;
    UA_ByteString continuation = UA_BYTESTRING_NULL;
    for (;;) {
        // With a Good service result the operation's status decides, so browsing an unknown node
        // exits 1 instead of printing nothing.
        status = response.responseHeader.serviceResult;
        if (status == UA_STATUSCODE_GOOD && response.resultsSize == 1) {
            status = response.results[0].statusCode;
        }
        if (status != UA_STATUSCODE_GOOD) {
            UA_BrowseResponse_clear(&response);
            break;
        }
        const UA_BrowseResult& r = response.results[0];
        for (size_t i = 0; i < r.referencesSize; ++i) {
            const UA_ReferenceDescription& ref = r.references[i];
            std::printf("%u:", static_cast<unsigned>(ref.browseName.namespaceIndex));
            print_text(ref.browseName.name);
            std::printf(" %s %s\n", node_text(ref.nodeId.nodeId).c_str(), class_name(ref.nodeClass));
        }
        UA_ByteString_clear(&continuation);
        // The continuation point is moved out of the response before it is cleared, so the point
        // lives on for the BrowseNext request.
        std::swap(continuation, response.results[0].continuationPoint);
        UA_BrowseResponse_clear(&response);
        if (continuation.length == 0) {
            break;
        }
        UA_BrowseNextRequest next;
        UA_BrowseNextRequest_init(&next);
        // A freshly initialised request leaves releaseContinuationPoints false, so the server
        // answers with the next page instead of discarding the rest.
        next.continuationPoints = &continuation;
        next.continuationPointsSize = 1;
        UA_BrowseNextResponse next_response = UA_Client_Service_browseNext(client, next);
        ++requests;
        // The same layout from here on: results and their references.
        UA_BrowseResponse_init(&response);
        // Ownership of the header and results moves into response; blanking them in next_response
        // keeps its clear from freeing them a second time.
        response.responseHeader = next_response.responseHeader;
        response.results = next_response.results;
        response.resultsSize = next_response.resultsSize;
        UA_ResponseHeader_init(&next_response.responseHeader);
        next_response.results = nullptr;
        next_response.resultsSize = 0;
        UA_BrowseNextResponse_clear(&next_response);
    }
    UA_ByteString_clear(&continuation);
    // requests counts the Browse and every BrowseNext: a server that pages by 3 answers 7
    // references as 3, 3 and 1 and prints "requests 3".
    std::printf("requests %d\n", requests);
    close(client);
    return status == UA_STATUSCODE_GOOD ? 0 : fail("Browse", status);
}

// The fields every printed event has, in this order.
const char* const kEventFields[] = {"Severity", "SourceName", "SourceNode", "Time", "Message"};
// The count is derived from the array, which also sizes the select clauses and the callback's
// check; on_event reads the fields by position, so the array's order is the column order.
constexpr size_t kEventFieldCount = sizeof kEventFields / sizeof kEventFields[0];

struct EventState {
    // Events still to print: counts down to 0 for a given COUNT, while -1 (no COUNT) decreases
    // past 0 and so never stops the loop in events.
    long remaining;
};

// Fields arrive in the order of the select clauses. Each column is printed only when its variant
// has the expected type, otherwise left empty, while every tab is still written, so each line
// keeps five columns.
void on_event(UA_Client*, UA_UInt32, void*, UA_UInt32, void* context, size_t count, UA_Variant* fields) {
    auto& state = *static_cast<EventState*>(context);
    // One publish response may bring more events than were asked for.
    if (count != kEventFieldCount || state.remaining == 0) {
        return;
    }
    // Severity, SourceName, SourceNode, Time (ticks since the Unix epoch), Message; tab-separated.
    if (UA_Variant_hasScalarType(&fields[0], &UA_TYPES[UA_TYPES_UINT16])) {
        std::printf("%u", static_cast<unsigned>(*static_cast<const UA_UInt16*>(fields[0].data)));
    }
    std::printf("\t");
    if (UA_Variant_hasScalarType(&fields[1], &UA_TYPES[UA_TYPES_STRING])) {
        print_text(*static_cast<const UA_String*>(fields[1].data));
    }
    std::printf("\t");
    if (UA_Variant_hasScalarType(&fields[2], &UA_TYPES[UA_TYPES_NODEID])) {
        std::printf("%s", node_text(*static_cast<const UA_NodeId*>(fields[2].data)).c_str());
    }
    std::printf("\t");
    if (UA_Variant_hasScalarType(&fields[3], &UA_TYPES[UA_TYPES_DATETIME])) {
        std::printf("%lld", unix_ticks(*static_cast<const UA_DateTime*>(fields[3].data)));
    }
    std::printf("\t");
    if (UA_Variant_hasScalarType(&fields[4], &UA_TYPES[UA_TYPES_LOCALIZEDTEXT])) {
        print_text(static_cast<const UA_LocalizedText*>(fields[4].data)->text);
    }
    std::printf("\n");
    --state.remaining;
}

int events(const char* url, const char* node, double seconds, long count) {
    UA_StatusCode status;
    UA_Client* client = connected(url, status);
    if (client == nullptr) {
        return fail("connect", status);
    }
    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    // A fixed 50 ms publishing interval delivers events soon after they are raised, without a
    // command-line parameter for it.
    request.requestedPublishingInterval = 50;
    UA_CreateSubscriptionResponse sub = UA_Client_Subscriptions_create(client, request, nullptr, nullptr, nullptr);
    if (sub.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
        close(client);
        return fail("CreateSubscription", sub.responseHeader.serviceResult);
    }
    // One select clause per field, each a single browse name on BaseEventType. The clauses and the
    // names live on the stack and point at constant strings, so they allocate nothing and need no
    // clear.
    UA_SimpleAttributeOperand select[kEventFieldCount];
    UA_QualifiedName names[kEventFieldCount];
    for (size_t i = 0; i < kEventFieldCount; ++i) {
        UA_SimpleAttributeOperand_init(&select[i]);
        select[i].typeDefinitionId = UA_NODEID_NUMERIC(0, UA_NS0ID_BASEEVENTTYPE);
        names[i] = UA_QUALIFIEDNAME(0, const_cast<char*>(kEventFields[i]));
        select[i].browsePath = &names[i];
        select[i].browsePathSize = 1;
        select[i].attributeId = UA_ATTRIBUTEID_VALUE;
    }
    UA_EventFilter filter;
    UA_EventFilter_init(&filter);
    filter.selectClauses = select;
    filter.selectClausesSize = kEventFieldCount;
    UA_MonitoredItemCreateRequest item;
    UA_MonitoredItemCreateRequest_init(&item);
    item.itemToMonitor.nodeId = parse_node(node);
    // Watching the EventNotifier attribute is what makes this an event item rather than a
    // data-change item.
    item.itemToMonitor.attributeId = UA_ATTRIBUTEID_EVENTNOTIFIER;
    item.monitoringMode = UA_MONITORINGMODE_REPORTING;
    // 10000 is also the upper queue size limit of virtual-ph-server, so a burst of events up to
    // that size reaches the client.
    item.requestedParameters.queueSize = 10000;
    item.requestedParameters.discardOldest = true;
    UA_ExtensionObject_setValue(&item.requestedParameters.filter, &filter, &UA_TYPES[UA_TYPES_EVENTFILTER]);
    // COUNT 0, or none, becomes -1 for no limit; COUNT 3 stops the wait after the third printed
    // event.
    EventState state{count > 0 ? count : -1};
    UA_MonitoredItemCreateResult created = UA_Client_MonitoredItems_createEvent(
        client, sub.subscriptionId, UA_TIMESTAMPSTORETURN_BOTH, item, &state, on_event, nullptr);
    UA_NodeId_clear(&item.itemToMonitor.nodeId);
    status = created.statusCode;
    // The create result is cleared once its status has been kept, which releases whatever the
    // server returned in it.
    UA_MonitoredItemCreateResult_clear(&created);
    if (status != UA_STATUSCODE_GOOD) {
        close(client);
        return fail("CreateMonitoredItem", status);
    }
    std::printf("subscribed\n");
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The wait ends at the deadline, on a failed iteration, or once COUNT events are printed.
    while (std::chrono::steady_clock::now() < end && status == UA_STATUSCODE_GOOD && state.remaining != 0) {
        status = UA_Client_run_iterate(client, 20);
    }
    close(client);
    return status == UA_STATUSCODE_GOOD ? 0 : fail("run", status);
}

// The revised session timeout (from a CreateSession of its own, as the
// client library keeps it to itself) and a subscription's revised values.
int timeouts(const char* url, double session_ms, double publishing_ms, UA_UInt32 lifetime, UA_UInt32 keep_alive) {
    // The library keeps the revised session timeout to itself, so this opens only a secure channel
    // and sends CreateSession through the generic service call to read the revision. That session
    // is never activated, and disconnecting ends the channel; a second, ordinary connection then
    // tests the subscription.
    UA_Client* raw = new_client();
    UA_StatusCode status = UA_Client_connectSecureChannel(raw, url);
    if (status != UA_STATUSCODE_GOOD) {
        UA_Client_delete(raw);
        return fail("connect", status);
    }
    UA_CreateSessionRequest create;
    UA_CreateSessionRequest_init(&create);
    create.requestedSessionTimeout = session_ms;
    // Both strings only point at the URL argument and a literal, so the request is not cleared;
    // only the response is.
    create.endpointUrl = UA_STRING(const_cast<char*>(url));
    create.sessionName = UA_STRING(const_cast<char*>("ph-probe"));
    UA_CreateSessionResponse created;
    __UA_Client_Service(raw, &create, &UA_TYPES[UA_TYPES_CREATESESSIONREQUEST], &created,
                        &UA_TYPES[UA_TYPES_CREATESESSIONRESPONSE]);
    status = created.responseHeader.serviceResult;
    // The revised value is copied out before the response is cleared.
    const double revised_session = created.revisedSessionTimeout;
    UA_CreateSessionResponse_clear(&created);
    UA_Client_disconnect(raw);
    UA_Client_delete(raw);
    if (status != UA_STATUSCODE_GOOD) {
        return fail("CreateSession", status);
    }
    std::printf("session %g\n", revised_session);

    // A second client, with a session of its own, for the subscription part.
    UA_Client* client = connected(url, status);
    if (client == nullptr) {
        return fail("connect", status);
    }
    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    request.requestedPublishingInterval = publishing_ms;
    request.requestedLifetimeCount = lifetime;
    request.requestedMaxKeepAliveCount = keep_alive;
    // The server revises each value into its limits: against virtual-ph-server a keep-alive count
    // of 500 comes back as at most 100.
    UA_CreateSubscriptionResponse sub = UA_Client_Subscriptions_create(client, request, nullptr, nullptr, nullptr);
    status = sub.responseHeader.serviceResult;
    if (status == UA_STATUSCODE_GOOD) {
        std::printf("subscription %g %u %u\n", sub.revisedPublishingInterval,
                    static_cast<unsigned>(sub.revisedLifetimeCount),
                    static_cast<unsigned>(sub.revisedMaxKeepAliveCount));
    }
    close(client);
    return status == UA_STATUSCODE_GOOD ? 0 : fail("CreateSubscription", status);
}

// One request of SERVICE naming NODE COUNT times; prints the service result,
// to show the server's operation limits at work.
int batch(const char* url, const std::string& service, size_t count, const char* node) {
    // Sends a single Read, Browse, CreateMonitoredItems or HistoryRead request with COUNT entries
    // for NODE, and prints only its service result, since the result of the whole request is what
    // an operation limit changes.
    UA_StatusCode status;
    UA_Client* client = connected(url, status);
    if (client == nullptr) {
        return fail("connect", status);
    }
    // One parsed id is shared by every entry as a shallow copy, so no entry is cleared on its own;
    // the id is freed once at the end.
    const UA_NodeId id = parse_node(node);
    if (service == "read") {
        std::vector<UA_ReadValueId> items(count);
        for (auto& item : items) {
            UA_ReadValueId_init(&item);
            item.nodeId = id;
            item.attributeId = UA_ATTRIBUTEID_VALUE;
        }
        UA_ReadRequest request;
        UA_ReadRequest_init(&request);
        request.nodesToRead = items.data();
        request.nodesToReadSize = count;
        UA_ReadResponse response = UA_Client_Service_read(client, request);
        status = response.responseHeader.serviceResult;
        UA_ReadResponse_clear(&response);
    } else if (service == "browse") {
        std::vector<UA_BrowseDescription> items(count);
        for (auto& item : items) {
            UA_BrowseDescription_init(&item);
            item.nodeId = id;
            item.browseDirection = UA_BROWSEDIRECTION_FORWARD;
            item.resultMask = UA_BROWSERESULTMASK_ALL;
        }
        UA_BrowseRequest request;
        UA_BrowseRequest_init(&request);
        request.nodesToBrowse = items.data();
        request.nodesToBrowseSize = count;
        UA_BrowseResponse response = UA_Client_Service_browse(client, request);
        status = response.responseHeader.serviceResult;
        UA_BrowseResponse_clear(&response);
    } else if (service == "monitor") {
        UA_CreateSubscriptionResponse sub =
            UA_Client_Subscriptions_create(client, UA_CreateSubscriptionRequest_default(), nullptr, nullptr, nullptr);
        // Every item is a shallow copy of the same default request, sharing the node id's memory.
        std::vector<UA_MonitoredItemCreateRequest> items(count, UA_MonitoredItemCreateRequest_default(id));
        UA_CreateMonitoredItemsRequest request;
        UA_CreateMonitoredItemsRequest_init(&request);
        request.subscriptionId = sub.subscriptionId;
        request.itemsToCreate = items.data();
        request.itemsToCreateSize = count;
        // The call takes parallel arrays of COUNT contexts, data-change callbacks and delete
        // callbacks; here all are zero, and the temporary vectors live until the call returns.
        UA_CreateMonitoredItemsResponse response = UA_Client_MonitoredItems_createDataChanges(
            client, request, std::vector<void*>(count).data(),
            std::vector<UA_Client_DataChangeNotificationCallback>(count).data(),
            std::vector<UA_Client_DeleteMonitoredItemCallback>(count).data());
        status = response.responseHeader.serviceResult;
        UA_CreateMonitoredItemsResponse_clear(&response);
    } else if (service == "history") {
        UA_ReadRawModifiedDetails details;
        UA_ReadRawModifiedDetails_init(&details);
        // A one-second window up to now: only the service result is printed, not the data.
        details.startTime = UA_DateTime_now() - UA_DATETIME_SEC;
        details.endTime = UA_DateTime_now();
        std::vector<UA_HistoryReadValueId> items(count);
        for (auto& item : items) {
            UA_HistoryReadValueId_init(&item);
            item.nodeId = id;
        }
        UA_HistoryReadRequest request;
        UA_HistoryReadRequest_init(&request);
        UA_ExtensionObject_setValue(&request.historyReadDetails, &details, &UA_TYPES[UA_TYPES_READRAWMODIFIEDDETAILS]);
        request.timestampsToReturn = UA_TIMESTAMPSTORETURN_SOURCE;
        request.nodesToRead = items.data();
        request.nodesToReadSize = count;
        UA_HistoryReadResponse response = UA_Client_Service_historyRead(client, request);
        status = response.responseHeader.serviceResult;
        UA_HistoryReadResponse_clear(&response);
    } else {
        close(client);
        return fail("batch", UA_STATUSCODE_BADINVALIDARGUMENT);
    }
    // A Bad service result is the answer being looked for, so it prints and the command still
    // exits 0: with --max-nodes-per-read 10 on the server, read with COUNT 11 prints
    // BadTooManyOperations.
    std::printf("%s\n", UA_StatusCode_name(status));
    // The id is const, so a copy sharing its memory is cleared instead, which frees the id's
    // allocation once.
    UA_NodeId copy = id;
    UA_NodeId_clear(&copy);
    close(client);
    return 0;
}

// Prints the one-line usage on stderr and exits with status 2 for bad arguments.
[[noreturn]] void usage() {
    std::fputs(
        "usage: ph-probe endpoints URL | read URL NODE... [--user NAME:PASSWORD] [--attribute ID] | "
        "subscribe URL NODE SECONDS SAMPLING_MS PUBLISHING_MS QUEUE | namespaces URL | "
        "history URL NODE START END [PER_REQUEST] [--bounds] [--release-after K] | browse URL NODE [MAX_REFS] | "
        "events URL NODE SECONDS [COUNT] | timeouts URL SESSION_MS PUBLISHING_MS LIFETIME KEEPALIVE | "
        "batch URL read|browse|monitor|history COUNT NODE\n",
        stderr);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    // Each printed line reaches a reading test at once.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 3) {
        usage();
    }
    const std::string command = argv[1];
    const char* url = argv[2];
    // Each command needs its exact argument count; any other count falls through to usage.
    if (command == "endpoints" && argc == 3) {
        return endpoints(url);
    }
    if (command == "read" && argc >= 4) {
        std::vector<std::string> nodes;
        std::string user;
        UA_UInt32 attribute = UA_ATTRIBUTEID_VALUE;
        // Options may stand anywhere among the nodes: "read URL A --user op:pw B" reads A and B. A
        // trailing --user or --attribute without a value is taken as a node.
        for (int i = 3; i < argc; ++i) {
            if (std::strcmp(argv[i], "--user") == 0 && i + 1 < argc) {
                user = argv[++i];
            } else if (std::strcmp(argv[i], "--attribute") == 0 && i + 1 < argc) {
                // Attribute ids are the OPC UA numbers: 13 is Value, 4 is DisplayName, whose
                // LocalizedText print_value shows as "?".
                attribute = static_cast<UA_UInt32>(std::strtoul(argv[++i], nullptr, 10));
            } else {
                nodes.emplace_back(argv[i]);
            }
        }
        return read(url, nodes, user, attribute);
    }
    if (command == "subscribe" && argc == 8) {
        return subscribe(url, argv[3], std::atof(argv[4]), std::atof(argv[5]), std::atof(argv[6]),
                         static_cast<UA_UInt32>(std::strtoul(argv[7], nullptr, 10)));
    }
    if (command == "namespaces" && argc == 3) {
        return namespaces(url);
    }
    if (command == "history" && argc >= 6) {
        UA_UInt32 per_request = 0;
        bool bounds = false;
        int release_after = -1;
        // Any token that is not one of the two options sets PER_REQUEST, the last such token
        // winning.
        for (int i = 6; i < argc; ++i) {
            if (std::strcmp(argv[i], "--bounds") == 0) {
                bounds = true;
            } else if (std::strcmp(argv[i], "--release-after") == 0 && i + 1 < argc) {
                release_after = std::atoi(argv[++i]);
            } else {
                per_request = static_cast<UA_UInt32>(std::strtoul(argv[i], nullptr, 10));
            }
        }
        return history(url, argv[3], argv[4], argv[5], per_request, bounds, release_after);
    }
    if (command == "browse" && (argc == 4 || argc == 5)) {
        // MAX_REFS defaults to 0, no limit from the client.
        return browse(url, argv[3], argc == 5 ? static_cast<UA_UInt32>(std::strtoul(argv[4], nullptr, 10)) : 0);
    }
    if (command == "events" && (argc == 5 || argc == 6)) {
        // COUNT defaults to 0, which events turns into no limit.
        return events(url, argv[3], std::atof(argv[4]), argc == 6 ? std::atol(argv[5]) : 0);
    }
    if (command == "timeouts" && argc == 7) {
        return timeouts(url, std::atof(argv[3]), std::atof(argv[4]),
                        static_cast<UA_UInt32>(std::strtoul(argv[5], nullptr, 10)),
                        static_cast<UA_UInt32>(std::strtoul(argv[6], nullptr, 10)));
    }
    if (command == "batch" && argc == 6) {
        // The service name is checked inside batch, so an unknown one connects first and then
        // exits 1 with BadInvalidArgument, not 2.
        return batch(url, argv[3], std::strtoul(argv[4], nullptr, 10), argv[5]);
    }
    // An unknown command or a wrong argument count ends here with exit status 2.
    usage();
}
