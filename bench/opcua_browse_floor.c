/* Floor for the live browse op: one open62541 client that stays connected
 * and walks the tree as a C program would, a level at a time, every node of
 * a level in one Browse request (BrowseNext for the rest of long lists),
 * each node once; then reads the data type, historizing flag and user access
 * level of every variable found in one Read request.
 *
 *   opcua_browse_floor ENDPOINT ROOT MAX_DEPTH REPEATS
 *       walks from ROOT (a node id text such as "i=85") REPEATS times after
 *       one untimed walk; prints "T seconds-per-walk VARIABLES NODES REVISITS"
 *       for each (REVISITS: references to nodes already seen, the cycles and
 *       shared children the walk had to skip). */
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* Drops every log line, so the library prints nothing between the timing lines. */
static void drop_log(void* context, UA_LogLevel level, UA_LogCategory category, const char* msg, va_list args) {
    (void)context, (void)level, (void)category, (void)msg, (void)args;
}

static UA_Logger g_quiet = {drop_log, NULL, NULL};

static void die_status(const char* what, UA_StatusCode status) {
    fprintf(stderr, "%s: %s\n", what, UA_StatusCode_name(status));
    exit(1);
}

/* A growable list of owned node ids. */
typedef struct {
    /* Owned copies: list_push deep-copies each id, and list_clear clears them but keeps the array
       and its capacity for reuse. */
    UA_NodeId* ids;
    size_t size, capacity;
} IdList;

static void list_push(IdList* list, const UA_NodeId* id) {
    if (list->size == list->capacity) {
        /* Capacity starts at 256 and doubles, so pushes take amortised constant time; a failed
           realloc ends the process. */
        list->capacity = list->capacity ? list->capacity * 2 : 256;
        list->ids = realloc(list->ids, list->capacity * sizeof(UA_NodeId));
        if (!list->ids) {
            exit(1);
        }
    }
    UA_NodeId_copy(id, &list->ids[list->size++]);
}

static void list_clear(IdList* list) {
    for (size_t i = 0; i < list->size; ++i) {
        UA_NodeId_clear(&list->ids[i]);
    }
    list->size = 0;
}

/* Open addressing over node ids; the table only grows. */
typedef struct {
    UA_NodeId* slots;
    unsigned char* used;
    size_t capacity, size;
} IdSet;

static int set_add(IdSet* set, const UA_NodeId* id);

static void set_grow(IdSet* set) {
    /* Capacity starts at 4096 and doubles, so it stays a power of two, and set_add can mask the
       hash instead of taking a remainder. */
    IdSet bigger = {NULL, NULL, set->capacity ? set->capacity * 2 : 4096, 0};
    bigger.slots = calloc(bigger.capacity, sizeof(UA_NodeId));
    bigger.used = calloc(bigger.capacity, 1);
    /* Each id is re-inserted into the new table as a deep copy, and then the old copy is cleared,
       so each id ends up owned only by the new table. */
    for (size_t i = 0; i < set->capacity; ++i) {
        if (set->used[i]) {
            set_add(&bigger, &set->slots[i]);
            UA_NodeId_clear(&set->slots[i]);
        }
    }
    free(set->slots);
    free(set->used);
    *set = bigger;
}

/* Returns 1 when id was new. */
static int set_add(IdSet* set, const UA_NodeId* id) {
    /* Grows before the table would pass half full, so an empty slot always exists and the probe
       below ends. At capacity 4096 the add made at size 2048 gives (2048 + 1) * 2 = 4098 > 4096,
       so the table grows to 8192. */
    if ((set->size + 1) * 2 > set->capacity) {
        set_grow(set);
    }
    size_t i = UA_NodeId_hash(id) & (set->capacity - 1);
    /* Linear probing: steps to the next slot, wrapping through the mask, until it meets an equal
       id (returns 0) or a free slot. */
    while (set->used[i]) {
        if (UA_NodeId_equal(&set->slots[i], id)) {
            return 0;
        }
        i = (i + 1) & (set->capacity - 1);
    }
    set->used[i] = 1;
    UA_NodeId_copy(id, &set->slots[i]);
    set->size++;
    return 1;
}

static void set_clear(IdSet* set) {
    for (size_t i = 0; i < set->capacity; ++i) {
        if (set->used[i]) {
            UA_NodeId_clear(&set->slots[i]);
        }
    }
    free(set->slots);
    free(set->used);
    memset(set, 0, sizeof *set);
}

typedef struct {
    /* Counters for one walk: nodes counts first sightings below the root and revisits counts
       references to ids already in seen; variables is filled in by walk at the end. */
    size_t variables, nodes, revisits;
} Walked;

/* Each reference in a browse result is checked against seen once. A new id is queued for the next
   level and, if it is a variable, for the attribute read. An id already seen only adds a revisit,
   so a cycle in the tree does not make the walk loop. */
static void take(UA_BrowseResult* result, IdSet* seen, IdList* next, IdList* variables, Walked* walked) {
    for (size_t r = 0; r < result->referencesSize; ++r) {
        const UA_ReferenceDescription* ref = &result->references[r];
        if (!set_add(seen, &ref->nodeId.nodeId)) {
            walked->revisits++;
            continue;
        }
        walked->nodes++;
        list_push(next, &ref->nodeId.nodeId);
        if (ref->nodeClass == UA_NODECLASS_VARIABLE) {
            list_push(variables, &ref->nodeId.nodeId);
        }
    }
}

static Walked walk(UA_Client* client, const UA_NodeId* root, int max_depth) {
    Walked walked = {0, 0, 0};
    IdSet seen = {NULL, NULL, 0, 0};
    IdList level = {NULL, 0, 0}, next = {NULL, 0, 0}, variables = {NULL, 0, 0};
    /* The root enters seen first, so a reference back to it counts as a revisit and is not browsed
       again. */
    set_add(&seen, root);
    list_push(&level, root);
    /* Goes level by level. With MAX_DEPTH 2 the root is browsed at depth 0 and its children at
       depth 1; grandchildren are counted and queued but never browsed. The loop also stops early
       once a level finds nothing new. */
    for (int depth = 0; depth < max_depth && level.size > 0; ++depth) {
        UA_BrowseDescription* what = calloc(level.size, sizeof(UA_BrowseDescription));
        for (size_t i = 0; i < level.size; ++i) {
            UA_BrowseDescription_init(&what[i]);
            /* A shallow copy: level still owns the id, so what is released with free and not
               cleared, and level's ids are cleared only after the requests are done. */
            what[i].nodeId = level.ids[i];
            what[i].browseDirection = UA_BROWSEDIRECTION_FORWARD;
            what[i].referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_HIERARCHICALREFERENCES);
            what[i].includeSubtypes = true;
            what[i].resultMask =
                UA_BROWSERESULTMASK_BROWSENAME | UA_BROWSERESULTMASK_DISPLAYNAME | UA_BROWSERESULTMASK_NODECLASS;
        }
        UA_BrowseRequest request;
        UA_BrowseRequest_init(&request);
        request.nodesToBrowse = what;
        request.nodesToBrowseSize = level.size;
        UA_BrowseResponse response = UA_Client_Service_browse(client, request);
        if (response.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
            die_status("browse", response.responseHeader.serviceResult);
        }
        for (size_t i = 0; i < response.resultsSize; ++i) {
            take(&response.results[i], &seen, &next, &variables, &walked);
            UA_ByteString point;
            /* The point is copied into a local so it can be cleared and replaced on each
               BrowseNext round; each answer is cleared in the loop, so its point is copied out
               before that. */
            UA_ByteString_copy(&response.results[i].continuationPoint, &point);
            while (point.length > 0) {
                UA_BrowseNextRequest more;
                UA_BrowseNextRequest_init(&more);
                more.continuationPoints = &point;
                more.continuationPointsSize = 1;
                UA_BrowseNextResponse answer = UA_Client_Service_browseNext(client, more);
                /* A failed BrowseNext, or an answer without exactly one result, ends the process. */
                if (answer.responseHeader.serviceResult != UA_STATUSCODE_GOOD || answer.resultsSize != 1) {
                    die_status("browse next", answer.responseHeader.serviceResult);
                }
                take(&answer.results[0], &seen, &next, &variables, &walked);
                UA_ByteString_clear(&point);
                UA_ByteString_copy(&answer.results[0].continuationPoint, &point);
                UA_BrowseNextResponse_clear(&answer);
            }
            UA_ByteString_clear(&point);
        }
        UA_BrowseResponse_clear(&response);
        free(what);
        /* The browsed level is cleared and swapped with next, so the next level is filled into an
           empty list while both arrays keep their capacity. */
        list_clear(&level);
        IdList swap = level;
        level = next;
        next = swap;
    }
    static const UA_UInt32 attributes[] = {UA_ATTRIBUTEID_DATATYPE, UA_ATTRIBUTEID_HISTORIZING,
                                           UA_ATTRIBUTEID_USERACCESSLEVEL};
    /* Three attribute reads per variable go in one request. Entry i reads variable i / 3 with
       attribute i % 3, so with two variables entry 4 is variable 1's historizing flag. The node
       ids are borrowed from variables, so ids is released with free. */
    size_t count = variables.size * 3;
    if (count > 0) {
        UA_ReadValueId* ids = calloc(count, sizeof(UA_ReadValueId));
        for (size_t i = 0; i < count; ++i) {
            ids[i].nodeId = variables.ids[i / 3];
            ids[i].attributeId = attributes[i % 3];
        }
        UA_ReadRequest read;
        UA_ReadRequest_init(&read);
        read.nodesToRead = ids;
        read.nodesToReadSize = count;
        UA_ReadResponse answer = UA_Client_Service_read(client, read);
        if (answer.responseHeader.serviceResult != UA_STATUSCODE_GOOD || answer.resultsSize != count) {
            die_status("read", answer.responseHeader.serviceResult);
        }
        /* Only the service status and the result count are checked; the values read are dropped. */
        UA_ReadResponse_clear(&answer);
        free(ids);
    }
    /* Set here because take adds to the variables list without touching this counter. */
    walked.variables = variables.size;
    list_clear(&level);
    list_clear(&next);
    list_clear(&variables);
    free(level.ids);
    free(next.ids);
    free(variables.ids);
    set_clear(&seen);
    return walked;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: opcua_browse_floor ENDPOINT ROOT MAX_DEPTH REPEATS\n");
        return 2;
    }
    UA_NodeId root;
    /* Parsed into an owned node id, which is cleared before the normal exit. */
    if (UA_NodeId_parse(&root, UA_STRING(argv[2])) != UA_STATUSCODE_GOOD) {
        fprintf(stderr, "not a node id: %s\n", argv[2]);
        return 2;
    }
    const int max_depth = atoi(argv[3]);
    const int repeats = atoi(argv[4]);
    /* The logger is set before the defaults, which hand it on to the event loop. */
    UA_ClientConfig config;
    /* Zeroed first, so any field the defaults do not fill starts empty. */
    memset(&config, 0, sizeof config);
    config.logging = &g_quiet;
    UA_ClientConfig_setDefault(&config);
    config.timeout = 60000;
    UA_Client* client = UA_Client_newWithConfig(&config);
    if (client == NULL) {
        return 1;
    }
    UA_StatusCode status = UA_Client_connect(client, argv[1]);
    if (status != UA_STATUSCODE_GOOD) {
        die_status("connect", status);
    }
    /* One untimed walk first, with its counts dropped, so no timed walk is the first one on this
       session. */
    walk(client, &root, max_depth);
    for (int r = 0; r < repeats; ++r) {
        const double start = now();
        const Walked walked = walk(client, &root, max_depth);
        /* For each repeat: the walk time in seconds, then variables, nodes and revisits as take
           counted them. */
        printf("%.9f %zu %zu %zu\n", now() - start, walked.variables, walked.nodes, walked.revisits);
        fflush(stdout);
    }
    UA_NodeId_clear(&root);
    UA_Client_disconnect(client);
    UA_Client_delete(client);
    return 0;
}
