// ph-probe: a small OPC UA client for checking virtual-ph-server from tests,
// since Python has no OPC UA client here. Prints results on stdout, one per
// line; the library's own log stays silent.
//
//   ph-probe endpoints URL
//       one line per endpoint: SECURITY_POLICY_URI MODE (None, Sign, SignAndEncrypt)
//   ph-probe read URL NODE... [--user NAME:PASSWORD]
//       one line per node: STATUS_NAME VALUE (VALUE "-" when there is none)
//   ph-probe subscribe URL NODE SECONDS SAMPLING_MS PUBLISHING_MS QUEUE
//       "revised SAMPLING_MS PUBLISHING_MS QUEUE", then every received UInt32
//       value of NODE, one per line, until SECONDS have passed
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
#include <vector>

#include "quiet_logger.hpp"
#include "security.hpp"

namespace {

UA_Client* new_client() {
    UA_ClientConfig config;
    std::memset(&config, 0, sizeof config);
    config.logging = norvane::opcua::new_quiet_logger();
    UA_ClientConfig_setDefault(&config);
    return UA_Client_newWithConfig(&config);
}

int fail(const char* what, UA_StatusCode status) {
    std::fprintf(stderr, "ph-probe: %s: %s\n", what, UA_StatusCode_name(status));
    return 1;
}

int endpoints(const char* url) {
    UA_Client* client = new_client();
    size_t count = 0;
    UA_EndpointDescription* list = nullptr;
    const UA_StatusCode status = UA_Client_getEndpoints(client, url, &count, &list);
    if (status == UA_STATUSCODE_GOOD) {
        for (size_t i = 0; i < count; ++i) {
            std::printf("%.*s %s\n", static_cast<int>(list[i].securityPolicyUri.length),
                        reinterpret_cast<const char*>(list[i].securityPolicyUri.data),
                        norvane::opcua::mode_name(list[i].securityMode));
        }
        UA_Array_delete(list, count, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]);
    }
    UA_Client_delete(client);
    return status == UA_STATUSCODE_GOOD ? 0 : fail("GetEndpoints", status);
}

void print_value(const UA_Variant& v) {
    if (UA_Variant_hasScalarType(&v, &UA_TYPES[UA_TYPES_DOUBLE])) {
        std::printf("%.17g", *static_cast<const UA_Double*>(v.data));
    } else if (UA_Variant_hasScalarType(&v, &UA_TYPES[UA_TYPES_UINT32])) {
        std::printf("%u", static_cast<unsigned>(*static_cast<const UA_UInt32*>(v.data)));
    } else if (UA_Variant_isEmpty(&v)) {
        std::printf("-");
    } else {
        std::printf("?");
    }
}

int read(const char* url, const std::vector<std::string>& nodes, const std::string& user) {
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
    for (const std::string& text : nodes) {
        UA_ReadValueId id;
        UA_ReadValueId_init(&id);
        id.attributeId = UA_ATTRIBUTEID_VALUE;
        if (UA_NodeId_parse(&id.nodeId, UA_STRING(const_cast<char*>(text.c_str()))) != UA_STATUSCODE_GOOD) {
            std::printf("BadNodeIdInvalid -\n");
            continue;
        }
        UA_ReadRequest request;
        UA_ReadRequest_init(&request);
        request.nodesToRead = &id;
        request.nodesToReadSize = 1;
        UA_ReadResponse response = UA_Client_Service_read(client, request);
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

void on_change(UA_Client*, UA_UInt32, void*, UA_UInt32, void*, UA_DataValue* value) {
    if (value->hasValue && UA_Variant_hasScalarType(&value->value, &UA_TYPES[UA_TYPES_UINT32])) {
        std::printf("%u\n", static_cast<unsigned>(*static_cast<const UA_UInt32*>(value->value.data)));
    }
}

int subscribe(const char* url, const char* node, double seconds, double sampling, double publishing, UA_UInt32 queue) {
    UA_Client* client = new_client();
    UA_StatusCode status = UA_Client_connect(client, url);
    if (status != UA_STATUSCODE_GOOD) {
        UA_Client_delete(client);
        return fail("connect", status);
    }
    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    request.requestedPublishingInterval = publishing;
    UA_CreateSubscriptionResponse sub = UA_Client_Subscriptions_create(client, request, nullptr, nullptr, nullptr);
    if (sub.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
        UA_Client_delete(client);
        return fail("CreateSubscription", sub.responseHeader.serviceResult);
    }
    UA_MonitoredItemCreateRequest item = UA_MonitoredItemCreateRequest_default(UA_NODEID_NULL);
    UA_NodeId_parse(&item.itemToMonitor.nodeId, UA_STRING(const_cast<char*>(node)));
    item.requestedParameters.samplingInterval = sampling;
    item.requestedParameters.queueSize = queue;
    item.requestedParameters.discardOldest = true;
    UA_MonitoredItemCreateResult created = UA_Client_MonitoredItems_createDataChange(
        client, sub.subscriptionId, UA_TIMESTAMPSTORETURN_BOTH, item, nullptr, on_change, nullptr);
    UA_NodeId_clear(&item.itemToMonitor.nodeId);
    if (created.statusCode != UA_STATUSCODE_GOOD) {
        UA_Client_delete(client);
        return fail("CreateMonitoredItem", created.statusCode);
    }
    std::printf("revised %g %g %u\n", created.revisedSamplingInterval, sub.revisedPublishingInterval,
                static_cast<unsigned>(created.revisedQueueSize));
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end && status == UA_STATUSCODE_GOOD) {
        status = UA_Client_run_iterate(client, 20);
    }
    UA_Client_disconnect(client);
    UA_Client_delete(client);
    return status == UA_STATUSCODE_GOOD ? 0 : fail("run", status);
}

[[noreturn]] void usage() {
    std::fputs(
        "usage: ph-probe endpoints URL | read URL NODE... [--user NAME:PASSWORD] | "
        "subscribe URL NODE SECONDS SAMPLING_MS PUBLISHING_MS QUEUE\n",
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
    if (command == "endpoints" && argc == 3) {
        return endpoints(url);
    }
    if (command == "read" && argc >= 4) {
        std::vector<std::string> nodes;
        std::string user;
        for (int i = 3; i < argc; ++i) {
            if (std::strcmp(argv[i], "--user") == 0 && i + 1 < argc) {
                user = argv[++i];
            } else {
                nodes.emplace_back(argv[i]);
            }
        }
        return read(url, nodes, user);
    }
    if (command == "subscribe" && argc == 8) {
        return subscribe(url, argv[3], std::atof(argv[4]), std::atof(argv[5]), std::atof(argv[6]),
                         static_cast<UA_UInt32>(std::strtoul(argv[7], nullptr, 10)));
    }
    usage();
}
