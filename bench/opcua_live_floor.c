/* Floors for the live OPC UA ops: one open62541 client that stays connected,
 * as a C program holding a session would.
 *
 *   opcua_live_floor read ENDPOINT CALLS sync|async|encrypted NODE...
 *       connects, reads once untimed, then times CALLS Read requests for all
 *       NODEs (string ids in namespace 2) and prints "T seconds-per-call".
 *   opcua_live_floor subscribe ENDPOINT SECONDS ITEMS NODE DRAIN_MS PUBLISH_MS QUEUE
 *       ITEMS monitored items of NODE (a UInt32 counter) in one subscription,
 *       pumped for SECONDS; DRAIN_MS 0 pumps all the time, otherwise the
 *       client sleeps DRAIN_MS between drains, like a caller that polls.
 *       Prints "S samples cpu-seconds lost overflows wall-seconds".
 *   opcua_live_floor history ENDPOINT CALLS START END PER_REQUEST NODE...
 *       connects, then times CALLS raw HistoryReads of all NODEs from START
 *       to END (seconds since the Unix epoch), PER_REQUEST values per node
 *       and request, continuation points followed to the end; prints
 *       "T seconds-per-call values-per-call".
 *   opcua_live_floor events ENDPOINT SECONDS DRAIN_MS PUBLISH_MS QUEUE
 *       one event monitored item on the Server object selecting EventId,
 *       EventType, SourceName, Time, Severity, Message and EventType again,
 *       drained every DRAIN_MS for SECONDS; a gap in the K of the messages
 *       "periodic event K: ..." is a lost event. Prints
 *       "E events cpu-seconds lost overflows wall-seconds".
 *
 * "sync" uses UA_Client_Service_read; "async" sends the request and pumps
 * UA_Client_run_iterate with 1 ms turns until the answer is in; "encrypted"
 * is "sync" over SignAndEncrypt with Basic256Sha256 (anonymous, trusting any
 * server: only the reads are timed, not the handshake). */
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/client_highlevel_async.h>
#include <open62541/client_subscriptions.h>
#include <open62541/plugin/create_certificate.h>
#include <open62541/plugin/pki_default.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

/* Monotonic clock in seconds; only differences between two calls are used. */
static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* User plus system CPU time of the whole process, library threads included, in seconds; each run
   prints the difference over its timed part. */
static double cpu_seconds(void) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec * 1e-6 + (double)ru.ru_stime.tv_sec +
           (double)ru.ru_stime.tv_usec * 1e-6;
}

/* The library's default logger writes every connect to standard output. */
static void drop_log(void* context, UA_LogLevel level, UA_LogCategory category, const char* msg, va_list args) {
    (void)context, (void)level, (void)category, (void)msg, (void)args;
}

/* Passed into every config and into certificate creation, so neither path logs. */
static UA_Logger g_quiet = {drop_log, NULL, NULL};

static void die_status(const char* what, UA_StatusCode status) {
    fprintf(stderr, "%s: %s\n", what, UA_StatusCode_name(status));
    exit(1);
}

/* A self-signed RSA 2048 certificate, like the one the op makes for itself. */
static void set_encryption(UA_ClientConfig* config) {
    /* Subject and subject-alternative names for the certificate. The URI entry matches the
       applicationUri set at the end, and the key size goes in as a one-entry key-value map. */
    UA_String subject[] = {UA_STRING_STATIC("CN=norvane bench floor")};
    UA_String alt[] = {UA_STRING_STATIC("URI:urn:norvane:bench-floor"), UA_STRING_STATIC("DNS:localhost")};
    UA_UInt16 bits = 2048;
    UA_KeyValuePair param;
    param.key = UA_QUALIFIEDNAME(0, "key-size-bits");
    UA_Variant_setScalar(&param.value, &bits, &UA_TYPES[UA_TYPES_UINT16]);
    UA_KeyValueMap params = {1, &param};
    UA_ByteString key = UA_BYTESTRING_NULL, cert = UA_BYTESTRING_NULL;
    /* Key and certificate are made in DER, and encryption is configured only if that succeeded;
       either failure ends the process. */
    UA_StatusCode status =
        UA_CreateCertificate(&g_quiet, subject, 1, alt, 2, UA_CERTIFICATEFORMAT_DER, &params, &key, &cert);
    if (status == UA_STATUSCODE_GOOD) {
        status = UA_ClientConfig_setDefaultEncryption(config, cert, key, NULL, 0, NULL, 0);
    }
    if (status != UA_STATUSCODE_GOOD) {
        die_status("encryption", status);
    }
    UA_ByteString_clear(&key);
    UA_ByteString_clear(&cert);
    /* The verification installed by the defaults is cleared before it is replaced, so whatever it
       holds is released; AcceptAll then takes any server certificate. */
    if (config->certificateVerification.clear != NULL) {
        config->certificateVerification.clear(&config->certificateVerification);
    }
    UA_CertificateVerification_AcceptAll(&config->certificateVerification);
    /* Asks for SignAndEncrypt with Basic256Sha256; the old policy string and the old application
       URI are cleared before newly allocated ones replace them. */
    config->securityMode = UA_MESSAGESECURITYMODE_SIGNANDENCRYPT;
    UA_String_clear(&config->securityPolicyUri);
    config->securityPolicyUri = UA_STRING_ALLOC("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
    UA_String_clear(&config->clientDescription.applicationUri);
    config->clientDescription.applicationUri = UA_STRING_ALLOC("urn:norvane:bench-floor");
}

static UA_Client* connect_client(const char* endpoint, int encrypted) {
    UA_ClientConfig config;
    /* Zeroed so the logger can be set before any defaults. The encrypted branch does not call
       UA_ClientConfig_setDefault; the call to UA_ClientConfig_setDefaultEncryption in
       set_encryption takes its place. */
    memset(&config, 0, sizeof config);
    config.logging = &g_quiet;
    if (encrypted) {
        set_encryption(&config);
    } else {
        UA_ClientConfig_setDefault(&config);
    }
    UA_Client* client = UA_Client_newWithConfig(&config);
    /* A client that cannot be made or cannot connect ends the process, so callers always get back
       a connected client. */
    if (client == NULL || UA_Client_connect(client, endpoint) != UA_STATUSCODE_GOOD) {
        fprintf(stderr, "connect failed: %s\n", endpoint);
        exit(1);
    }
    return client;
}

/* --- read --- */

static int g_answered;

/* Completion callback of the async read: a bad service result ends the process, and otherwise it
   raises g_answered, the flag that read_once pumps on. */
static void on_read(UA_Client* client, void* userdata, UA_UInt32 request_id, UA_ReadResponse* response) {
    (void)client, (void)userdata, (void)request_id;
    if (response->responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
        die_status("read", response->responseHeader.serviceResult);
    }
    g_answered = 1;
}

/* The sync path blocks in one service call. The async path resets g_answered, sends, and turns the
   event loop 1 ms at a time until on_read has run. Either way, read_once returns only after the
   answer is in. */
static void read_once(UA_Client* client, UA_ReadRequest* request, int async) {
    if (!async) {
        UA_ReadResponse response = UA_Client_Service_read(client, *request);
        if (response.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
            die_status("read", response.responseHeader.serviceResult);
        }
        UA_ReadResponse_clear(&response);
        return;
    }
    g_answered = 0;
    UA_StatusCode sent = UA_Client_sendAsyncReadRequest(client, request, on_read, NULL, NULL);
    if (sent != UA_STATUSCODE_GOOD) {
        die_status("read", sent);
    }
    while (!g_answered) {
        UA_Client_run_iterate(client, 1);
    }
}

static int run_read(const char* endpoint, long calls, const char* how, int count, char** nodes) {
    const int async = strcmp(how, "async") == 0;
    UA_Client* client = connect_client(endpoint, strcmp(how, "encrypted") == 0);
    /* The node ids borrow the strings in argv, so ids is released with free and never cleared; the
       same request is sent on every call. */
    UA_ReadValueId* ids = (UA_ReadValueId*)calloc((size_t)count, sizeof *ids);
    for (int i = 0; i < count; ++i) {
        UA_ReadValueId_init(&ids[i]);
        ids[i].nodeId = UA_NODEID_STRING(2, nodes[i]);
        ids[i].attributeId = UA_ATTRIBUTEID_VALUE;
    }
    UA_ReadRequest request;
    UA_ReadRequest_init(&request);
    request.nodesToRead = ids;
    request.nodesToReadSize = (size_t)count;
    request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
    /* One untimed read first, so the costs of the first request stay out of the average. */
    read_once(client, &request, async);
    double start = now();
    for (long i = 0; i < calls; ++i) {
        read_once(client, &request, async);
    }
    /* Mean time per call: 1000 calls in 0.2 s print T 0.0002. */
    printf("T %.9g\n", (now() - start) / (double)calls);
    free(ids);
    UA_Client_disconnect(client);
    UA_Client_delete(client);
    return 0;
}

/* --- subscribe --- */

typedef struct {
    /* The last counter value seen on this item. seen stays 0 until the first value arrives, so the
       first sample cannot count as a loss. */
    UA_UInt32 last;
    int seen;
} Item;

/* Totals across all items, written by on_change; they are zeroed once the initial notifications
   are in. */
static long g_samples, g_lost, g_overflows;

static void on_change(UA_Client* client, UA_UInt32 sub_id, void* sub_context, UA_UInt32 mon_id, void* mon_context,
                      UA_DataValue* value) {
    (void)client, (void)sub_id, (void)sub_context, (void)mon_id;
    /* mon_context is this item's own Item, so each monitored item tracks its own gaps. Every
       notification counts as a sample, and one whose status has both bits of mask 0x480 set also
       counts toward overflows. */
    Item* item = (Item*)mon_context;
    ++g_samples;
    if (value->hasStatus && (value->status & 0x480) == 0x480) {
        ++g_overflows;
    }
    /* Only UInt32 values feed the loss count; any other value counts as a sample and nothing more. */
    if (!UA_Variant_hasScalarType(&value->value, &UA_TYPES[UA_TYPES_UINT32])) {
        return;
    }
    UA_UInt32 seq = *(UA_UInt32*)value->value.data;
    /* A jump in the counter means values the client never got: with last 5 and seq 9, 3 are lost
       (6, 7, 8). A repeated or smaller value adds nothing. */
    if (item->seen && seq > item->last + 1) {
        g_lost += (long)(seq - item->last - 1);
    }
    item->last = seq;
    item->seen = 1;
}

/* Pumps until nothing has arrived for 3 ms, as the op's drain does. */
static void drain(UA_Client* client) {
    /* Pumps 1 ms at a time, and each new sample restarts the 3 ms quiet clock, so a burst is read
       to its end before drain returns. */
    long seen = g_samples;
    double quiet_since = now();
    for (;;) {
        UA_Client_run_iterate(client, 1);
        if (g_samples != seen) {
            seen = g_samples;
            quiet_since = now();
        } else if (now() - quiet_since >= 0.003) {
            return;
        }
    }
}

static int run_subscribe(const char* endpoint, double seconds, int count, char* node, long drain_ms, double publish_ms,
                         UA_UInt32 queue) {
    UA_Client* client = connect_client(endpoint, 0);
    /* The publishing interval comes from the caller. A maxNotificationsPerPublish of 0 means no
       limit in OPC UA, so one publish can carry every queued sample. */
    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    request.requestedPublishingInterval = publish_ms;
    request.requestedMaxKeepAliveCount = 10;
    request.requestedLifetimeCount = 600;
    request.maxNotificationsPerPublish = 0;
    UA_CreateSubscriptionResponse created = UA_Client_Subscriptions_create(client, request, NULL, NULL, NULL);
    if (created.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
        die_status("create subscription", created.responseHeader.serviceResult);
    }
    /* Four arrays indexed alike: for item i, wanted holds its request, contexts its pointer to
       items[i] and callbacks its on_change. */
    Item* items = (Item*)calloc((size_t)count, sizeof *items);
    UA_MonitoredItemCreateRequest* wanted = (UA_MonitoredItemCreateRequest*)calloc((size_t)count, sizeof *wanted);
    void** contexts = (void**)calloc((size_t)count, sizeof *contexts);
    UA_Client_DataChangeNotificationCallback* callbacks =
        (UA_Client_DataChangeNotificationCallback*)calloc((size_t)count, sizeof *callbacks);
    for (int i = 0; i < count; ++i) {
        /* Every item watches the same node, sampled every 10 ms, with a queue of QUEUE values that
           drops the oldest when full. */
        wanted[i] = UA_MonitoredItemCreateRequest_default(UA_NODEID_STRING(2, node));
        wanted[i].requestedParameters.samplingInterval = 10.0;
        wanted[i].requestedParameters.queueSize = queue;
        wanted[i].requestedParameters.discardOldest = true;
        contexts[i] = &items[i];
        callbacks[i] = on_change;
    }
    UA_CreateMonitoredItemsRequest monitor;
    UA_CreateMonitoredItemsRequest_init(&monitor);
    monitor.subscriptionId = created.subscriptionId;
    monitor.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
    monitor.itemsToCreate = wanted;
    monitor.itemsToCreateSize = (size_t)count;
    UA_CreateMonitoredItemsResponse made =
        UA_Client_MonitoredItems_createDataChanges(client, monitor, contexts, callbacks, NULL);
    if (made.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
        die_status("create monitored items", made.responseHeader.serviceResult);
    }
    /* Any item the server refused ends the run, so all count items are live before timing starts. */
    for (size_t i = 0; i < made.resultsSize; ++i) {
        if (made.results[i].statusCode != UA_STATUSCODE_GOOD) {
            die_status("monitored item", made.results[i].statusCode);
        }
    }
    UA_CreateMonitoredItemsResponse_clear(&made);
    /* The first notification (the current values) belongs to the setup. */
    while (g_samples < count) {
        /* Waits with 10 ms turns for one notification per item (count samples), then zeroes the
           counters, so only the timed span is measured. */
        UA_Client_run_iterate(client, 10);
    }
    g_samples = g_lost = g_overflows = 0;

    double cpu = cpu_seconds();
    double start = now();
    double end = start + seconds;
    /* With DRAIN_MS 0 the event loop keeps turning for the time left. The +1 keeps each wait at
       least 1 ms, since 0.4 ms left would round down to 0. */
    if (drain_ms == 0) {
        while (now() < end) {
            UA_Client_run_iterate(client, (UA_UInt32)(1000.0 * (end - now())) + 1);
        }
    } else {
        while (now() < end) {
            /* DRAIN_MS split for nanosleep: 1500 gives 1 s and 500000000 ns. */
            struct timespec pause = {drain_ms / 1000, (drain_ms % 1000) * 1000000L};
            nanosleep(&pause, NULL);
            drain(client);
        }
    }
    /* Samples, CPU seconds, lost values, overflow-flagged samples and wall seconds of the timed
       span. */
    printf("S %ld %.9g %ld %ld %.9g\n", g_samples, cpu_seconds() - cpu, g_lost, g_overflows, now() - start);
    UA_Client_disconnect(client);
    UA_Client_delete(client);
    UA_CreateSubscriptionResponse_clear(&created);
    /* The Item contexts are freed only after the client is deleted, since the client's callbacks
       are what use them. */
    free(items);
    free(wanted);
    free(contexts);
    free(callbacks);
    return 0;
}

/* --- history --- */

static UA_DateTime to_datetime(double unix_seconds) {
    /* UA_DateTime counts 100 ns ticks, so Unix seconds are scaled by UA_DATETIME_SEC and shifted
       by UA_DATETIME_UNIX_EPOCH: 1.5 s past the Unix epoch becomes the epoch plus 15000000 ticks. */
    return UA_DATETIME_UNIX_EPOCH + (UA_DateTime)(unix_seconds * (double)UA_DATETIME_SEC);
}

/* One whole read: a request for every node, then one per round of
 * continuation points until none is left. Returns the values read. */
static long history_once(UA_Client* client, UA_ReadRawModifiedDetails* details, int count, char** nodes) {
    /* ids is rebuilt each round for the pending nodes only. points holds each node's continuation
       point, empty at first from calloc, and which maps slot k of the round to its node. */
    UA_HistoryReadValueId* ids = (UA_HistoryReadValueId*)calloc((size_t)count, sizeof *ids);
    UA_ByteString* points = (UA_ByteString*)calloc((size_t)count, sizeof *points);
    int* which = (int*)calloc((size_t)count, sizeof *which);
    for (int i = 0; i < count; ++i) {
        which[i] = i;
    }
    int pending = count;
    long values = 0;
    while (pending > 0) {
        for (int k = 0; k < pending; ++k) {
            UA_HistoryReadValueId_init(&ids[k]);
            ids[k].nodeId = UA_NODEID_STRING(2, nodes[which[k]]);
            /* A shallow copy: the request borrows the point, and the point is cleared when the
               answer for it is handled. */
            ids[k].continuationPoint = points[which[k]];
        }
        UA_HistoryReadRequest request;
        UA_HistoryReadRequest_init(&request);
        UA_ExtensionObject_setValue(&request.historyReadDetails, details, &UA_TYPES[UA_TYPES_READRAWMODIFIEDDETAILS]);
        request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
        request.nodesToRead = ids;
        request.nodesToReadSize = (size_t)pending;
        UA_HistoryReadResponse response = UA_Client_Service_historyRead(client, request);
        if (response.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
            die_status("history read", response.responseHeader.serviceResult);
        }
        /* Result k belongs to node which[k], so any count other than pending ends the process. */
        if (response.resultsSize != (size_t)pending) {
            die_status("history read results", UA_STATUSCODE_BADUNEXPECTEDERROR);
        }
        int next = 0;
        for (int k = 0; k < pending; ++k) {
            UA_HistoryReadResult* r = &response.results[k];
            /* The point just sent has been used and is cleared, whatever the answer says. */
            UA_ByteString_clear(&points[which[k]]);
            if (UA_StatusCode_isBad(r->statusCode)) {
                die_status("history read node", r->statusCode);
            }
            if (r->historyData.encoding == UA_EXTENSIONOBJECT_DECODED &&
                r->historyData.content.decoded.type == &UA_TYPES[UA_TYPES_HISTORYDATA]) {
                /* Only decoded HistoryData adds to the total, one for each data value. */
                values += (long)((UA_HistoryData*)r->historyData.content.decoded.data)->dataValuesSize;
            }
            if (r->continuationPoint.length > 0) {
                /* A new continuation point is moved out of the response, and its field is reset so
                   the clear below leaves it alone; the node stays for the next round. next never
                   passes k, so compacting which in place overwrites nothing still to be read: with
                   nodes 0, 1 and 2, where only node 2 continues, which becomes [2] and pending 1. */
                points[which[k]] = r->continuationPoint;
                UA_ByteString_init(&r->continuationPoint);
                which[next++] = which[k];
            }
        }
        pending = next;
        UA_HistoryReadResponse_clear(&response);
    }
    free(ids);
    free(points);
    free(which);
    return values;
}

static int run_history(const char* endpoint, long calls, double start, double end, UA_UInt32 per_request, int count,
                       char** nodes) {
    UA_Client* client = connect_client(endpoint, 0);
    UA_ReadRawModifiedDetails details;
    UA_ReadRawModifiedDetails_init(&details);
    details.startTime = to_datetime(start);
    details.endTime = to_datetime(end);
    /* At most PER_REQUEST values per node and request; the rest comes through continuation points. */
    details.numValuesPerNode = per_request;
    /* An untimed first read, as in run_read. The count printed is the one from the last call. */
    long values = history_once(client, &details, count, nodes);
    double began = now();
    for (long i = 0; i < calls; ++i) {
        values = history_once(client, &details, count, nodes);
    }
    /* Mean seconds per call, then the values read by the last call: 10 calls in 2 s print T 0.2
       and that count. */
    printf("T %.9g %ld\n", (now() - began) / (double)calls, values);
    UA_Client_disconnect(client);
    UA_Client_delete(client);
    return 0;
}

/* --- events --- */

static long g_events, g_events_lost, g_event_overflows, g_last_periodic;

static void on_event(UA_Client* client, UA_UInt32 sub_id, void* sub_context, UA_UInt32 mon_id, void* mon_context,
                     size_t fields_size, UA_Variant* fields) {
    (void)client, (void)sub_id, (void)sub_context, (void)mon_id, (void)mon_context;
    /* Fields arrive in the order of names in run_events: index 5 is Message and index 6 is the
       repeated EventType. Every event counts in g_events, and an overflow event counts only as an
       overflow. */
    ++g_events;
    /* The last field is the EventType. */
    if (fields_size == 7 && UA_Variant_hasScalarType(&fields[6], &UA_TYPES[UA_TYPES_NODEID])) {
        const UA_NodeId* type = (const UA_NodeId*)fields[6].data;
        if (type->namespaceIndex == 0 && type->identifierType == UA_NODEIDTYPE_NUMERIC &&
            type->identifier.numeric == UA_NS0ID_EVENTQUEUEOVERFLOWEVENTTYPE) {
            ++g_event_overflows;
            return;
        }
    }
    if (fields_size < 6 || !UA_Variant_hasScalarType(&fields[5], &UA_TYPES[UA_TYPES_LOCALIZEDTEXT])) {
        return;
    }
    const UA_String* text = &((const UA_LocalizedText*)fields[5].data)->text;
    static const char prefix[] = "periodic event ";
    const size_t n = sizeof prefix - 1;
    /* Only messages that start with the prefix and have something after it are parsed. */
    if (text->length <= n || memcmp(text->data, prefix, n) != 0) {
        return;
    }
    long k = 0;
    /* Reads the digits right after the prefix and stops at the first other byte: "periodic event
       12: x" gives 12. */
    for (size_t i = n; i < text->length && text->data[i] >= '0' && text->data[i] <= '9'; ++i) {
        k = k * 10 + (text->data[i] - '0');
    }
    /* A g_last_periodic of 0 means no K has been seen yet, so the first K cannot count a loss.
       After 10, a K of 13 adds 2 lost. */
    if (g_last_periodic > 0 && k > g_last_periodic + 1) {
        g_events_lost += k - g_last_periodic - 1;
    }
    g_last_periodic = k;
}

static void select_field(UA_SimpleAttributeOperand* operand, char* name) {
    /* Builds one select clause: the named child of BaseEventType, read as its Value attribute. The
       browse path is allocated, so it is freed together with the filter by UA_EventFilter_clear. */
    UA_SimpleAttributeOperand_init(operand);
    operand->typeDefinitionId = UA_NODEID_NUMERIC(0, UA_NS0ID_BASEEVENTTYPE);
    operand->browsePathSize = 1;
    operand->browsePath = (UA_QualifiedName*)UA_Array_new(1, &UA_TYPES[UA_TYPES_QUALIFIEDNAME]);
    operand->browsePath[0] = UA_QUALIFIEDNAME_ALLOC(0, name);
    operand->attributeId = UA_ATTRIBUTEID_VALUE;
}

static int run_events(const char* endpoint, double seconds, long drain_ms, double publish_ms, UA_UInt32 queue) {
    UA_Client* client = connect_client(endpoint, 0);
    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    request.requestedPublishingInterval = publish_ms;
    request.requestedMaxKeepAliveCount = 10;
    request.requestedLifetimeCount = 600;
    request.maxNotificationsPerPublish = 0;
    UA_CreateSubscriptionResponse created = UA_Client_Subscriptions_create(client, request, NULL, NULL, NULL);
    if (created.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
        die_status("create subscription", created.responseHeader.serviceResult);
    }
    /* EventType is selected twice; on_event reads the last copy, at index 6. */
    static char* names[] = {"EventId", "EventType", "SourceName", "Time", "Severity", "Message", "EventType"};
    UA_EventFilter filter;
    UA_EventFilter_init(&filter);
    filter.selectClausesSize = 7;
    filter.selectClauses = (UA_SimpleAttributeOperand*)UA_Array_new(7, &UA_TYPES[UA_TYPES_SIMPLEATTRIBUTEOPERAND]);
    for (size_t i = 0; i < 7; ++i) {
        select_field(&filter.selectClauses[i], names[i]);
    }
    UA_MonitoredItemCreateRequest item;
    UA_MonitoredItemCreateRequest_init(&item);
    /* Events come from the Server object's EventNotifier attribute in reporting mode, with
       sampling 0 and a queue of QUEUE events that drops the oldest. */
    item.itemToMonitor.nodeId = UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER);
    item.itemToMonitor.attributeId = UA_ATTRIBUTEID_EVENTNOTIFIER;
    item.monitoringMode = UA_MONITORINGMODE_REPORTING;
    item.requestedParameters.samplingInterval = 0;
    item.requestedParameters.queueSize = queue;
    item.requestedParameters.discardOldest = true;
    UA_ExtensionObject_setValue(&item.requestedParameters.filter, &filter, &UA_TYPES[UA_TYPES_EVENTFILTER]);
    UA_MonitoredItemCreateResult made = UA_Client_MonitoredItems_createEvent(
        client, created.subscriptionId, UA_TIMESTAMPSTORETURN_BOTH, item, NULL, on_event, NULL);
    if (made.statusCode != UA_STATUSCODE_GOOD) {
        die_status("create event item", made.statusCode);
    }
    UA_MonitoredItemCreateResult_clear(&made);
    /* Cleared after the create call has returned, which frees the select clauses and their browse
       paths. */
    UA_EventFilter_clear(&filter);
    /* Events raised before the first drain belong to the setup. */
    UA_Client_run_iterate(client, 200);
    /* After one 200 ms turn has taken what the setup raised, the counters start from zero;
       g_last_periodic keeps its value. */
    g_events = g_events_lost = g_event_overflows = 0;

    double cpu = cpu_seconds();
    double start = now();
    double end = start + seconds;
    while (now() < end) {
        struct timespec pause = {drain_ms / 1000, (drain_ms % 1000) * 1000000L};
        nanosleep(&pause, NULL);
        /* The same drain as drain(), applied to g_events: 1 ms turns until 3 ms pass with no new
           event. */
        long seen = g_events;
        double quiet_since = now();
        for (;;) {
            UA_Client_run_iterate(client, 1);
            if (g_events != seen) {
                seen = g_events;
                quiet_since = now();
            } else if (now() - quiet_since >= 0.003) {
                break;
            }
        }
    }
    printf("E %ld %.9g %ld %ld %.9g\n", g_events, cpu_seconds() - cpu, g_events_lost, g_event_overflows, now() - start);
    UA_Client_disconnect(client);
    UA_Client_delete(client);
    UA_CreateSubscriptionResponse_clear(&created);
    return 0;
}

int main(int argc, char** argv) {
    /* The mode and the argument count pick the run. read and history need at least one NODE, and
       the NODEs are the arguments after the fixed ones: argc - 5 of them for read and argc - 7 for
       history. */
    if (argc >= 6 && strcmp(argv[1], "read") == 0) {
        return run_read(argv[2], atol(argv[3]), argv[4], argc - 5, argv + 5);
    }
    if (argc == 9 && strcmp(argv[1], "subscribe") == 0) {
        return run_subscribe(argv[2], atof(argv[3]), atoi(argv[4]), argv[5], atol(argv[6]), atof(argv[7]),
                             (UA_UInt32)atol(argv[8]));
    }
    if (argc >= 8 && strcmp(argv[1], "history") == 0) {
        return run_history(argv[2], atol(argv[3]), atof(argv[4]), atof(argv[5]), (UA_UInt32)atol(argv[6]), argc - 7,
                           argv + 7);
    }
    if (argc == 7 && strcmp(argv[1], "events") == 0) {
        return run_events(argv[2], atof(argv[3]), atol(argv[4]), atof(argv[5]), (UA_UInt32)atol(argv[6]));
    }
    fprintf(stderr,
            "usage: %s read ENDPOINT CALLS sync|async|encrypted NODE...\n"
            "       %s subscribe ENDPOINT SECONDS ITEMS NODE DRAIN_MS PUBLISH_MS QUEUE\n"
            "       %s history ENDPOINT CALLS START END PER_REQUEST NODE...\n"
            "       %s events ENDPOINT SECONDS DRAIN_MS PUBLISH_MS QUEUE\n",
            argv[0], argv[0], argv[0], argv[0]);
    return 2;
}
