/*
 * Builds the event monitored item for a subscription and turns delivered event fields into plain
 * FieldValue records. event_item assembles an EventFilter whose select clauses are made by select
 * from slash-separated browse paths: one per requested field, then EventType. An optional where
 * clause compares Severity with a UInt16 literal. event_list picks the event notification list out
 * of a notification's extension object, and field_value converts each scalar variant in it
 * according to its type.
 */
#include "live_events.hpp"

#include <open62541/client_subscriptions.h>

namespace norvane::live {

namespace {

// Splits path on every '/' into namespace-0 names under BaseEventType and selects their Value
// attribute. For example, "A/B" gives the names A and B, "Message" gives one name, and "A//" gives
// A followed by two empty names.
void select(UA_SimpleAttributeOperand& operand, const std::string& path) {
    UA_SimpleAttributeOperand_init(&operand);
    operand.typeDefinitionId = UA_NODEID_NUMERIC(0, UA_NS0ID_BASEEVENTTYPE);
    std::vector<std::string> names;
    std::size_t from = 0;
    for (;;) {
        const std::size_t slash = path.find('/', from);
        // With no slash left, the rest of the path is the last name; otherwise the part before the
        // slash is taken.
        names.push_back(path.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
        if (slash == std::string::npos) {
            break;
        }
        from = slash + 1;
    }
    operand.browsePath = static_cast<UA_QualifiedName*>(UA_Array_new(names.size(), &UA_TYPES[UA_TYPES_QUALIFIEDNAME]));
    // If the array cannot be allocated, the size stays 0, so the operand has an empty browse path
    // instead of a count that points at nothing, and the loop below copies no names.
    operand.browsePathSize = operand.browsePath == nullptr ? 0 : names.size();
    for (std::size_t i = 0; i < operand.browsePathSize; ++i) {
        // Each name is copied into the operand, so the operand owns its strings and does not
        // depend on names outliving it.
        operand.browsePath[i] = UA_QUALIFIEDNAME_ALLOC(0, names[i].c_str());
    }
    operand.attributeId = UA_ATTRIBUTEID_VALUE;
}

}  // namespace

// The event monitored item on node: the caller's fields, then EventType (to
// tell the server's queue-overflow events whatever fields were asked for),
// and Severity at least min_severity when asked. The item owns its filter.
UA_MonitoredItemCreateRequest event_item(const UA_NodeId& node, const EventSettings& e, std::uint32_t queue_size) {
    UA_MonitoredItemCreateRequest item;
    UA_MonitoredItemCreateRequest_init(&item);
    // A deep copy: the item owns its node id, so the caller's node may be freed afterwards.
    UA_NodeId_copy(&node, &item.itemToMonitor.nodeId);
    item.itemToMonitor.attributeId = UA_ATTRIBUTEID_EVENTNOTIFIER;
    item.monitoringMode = UA_MONITORINGMODE_REPORTING;
    item.requestedParameters.clientHandle = 0;
    item.requestedParameters.samplingInterval = 0;
    item.requestedParameters.queueSize = queue_size;
    // When queue_size events are waiting, the oldest is dropped to make room for the newest.
    item.requestedParameters.discardOldest = true;
    UA_EventFilter* filter = UA_EventFilter_new();
    // One clause more than the caller's fields, for EventType at the end. With fields {"Message",
    // "Time"}, n is 3: caller field i stays clause i, and EventType is clause 2.
    const std::size_t n = e.fields.size() + 1;
    filter->selectClauses =
        static_cast<UA_SimpleAttributeOperand*>(UA_Array_new(n, &UA_TYPES[UA_TYPES_SIMPLEATTRIBUTEOPERAND]));
    filter->selectClausesSize = n;
    for (std::size_t i = 0; i < e.fields.size(); ++i) {
        select(filter->selectClauses[i], e.fields[i]);
    }
    select(filter->selectClauses[n - 1], "EventType");
    // Adds a single where element, Severity >= min_severity. Operand 0 is the attribute and
    // operand 1 the literal; both are handed to the filter's extension objects, so they are freed
    // with the filter.
    if (e.min_severity) {
        filter->whereClause.elements =
            static_cast<UA_ContentFilterElement*>(UA_Array_new(1, &UA_TYPES[UA_TYPES_CONTENTFILTERELEMENT]));
        filter->whereClause.elementsSize = 1;
        UA_ContentFilterElement& element = filter->whereClause.elements[0];
        element.filterOperator = UA_FILTEROPERATOR_GREATERTHANOREQUAL;
        element.filterOperands = static_cast<UA_ExtensionObject*>(UA_Array_new(2, &UA_TYPES[UA_TYPES_EXTENSIONOBJECT]));
        element.filterOperandsSize = 2;
        UA_SimpleAttributeOperand* severity = UA_SimpleAttributeOperand_new();
        select(*severity, "Severity");
        UA_ExtensionObject_setValue(&element.filterOperands[0], severity, &UA_TYPES[UA_TYPES_SIMPLEATTRIBUTEOPERAND]);
        UA_LiteralOperand* least = UA_LiteralOperand_new();
        // Converted to UInt16 so the literal has the same type as the Severity it is compared
        // with.
        const UA_UInt16 value = *e.min_severity;
        UA_Variant_setScalarCopy(&least->value, &value, &UA_TYPES[UA_TYPES_UINT16]);
        UA_ExtensionObject_setValue(&element.filterOperands[1], least, &UA_TYPES[UA_TYPES_LITERALOPERAND]);
    }
    // The filter is attached to the item's extension object, so freeing the item frees the filter
    // and all its clauses.
    UA_ExtensionObject_setValue(&item.requestedParameters.filter, filter, &UA_TYPES[UA_TYPES_EVENTFILTER]);
    return item;
}

namespace {

// Copies exactly length bytes, so embedded NULs are kept and no terminator is needed.
std::string text_of(const UA_String& s) { return std::string(reinterpret_cast<const char*>(s.data), s.length); }

}  // namespace

// Gives a pointer only to a decoded EventNotificationList. Encoded bodies and other notification
// types give null, so the caller can skip them.
const UA_EventNotificationList* event_list(const UA_ExtensionObject& e) {
    if ((e.encoding == UA_EXTENSIONOBJECT_DECODED || e.encoding == UA_EXTENSIONOBJECT_DECODED_NODELETE) &&
        e.content.decoded.type == &UA_TYPES[UA_TYPES_EVENTNOTIFICATIONLIST]) {
        return static_cast<const UA_EventNotificationList*>(e.content.decoded.data);
    }
    return nullptr;
}

// Arrays, empty variants and types not listed below (such as Guid) return the FieldValue as
// default-constructed.
FieldValue field_value(const UA_Variant& v) {
    FieldValue f;
    if (!UA_Variant_isScalar(&v) || v.data == nullptr) {
        return f;
    }
    const void* p = v.data;
    const UA_DataType* t = v.type;
    using Kind = FieldValue::Kind;
    if (t == &UA_TYPES[UA_TYPES_BOOLEAN]) {
        f.kind = Kind::boolean;
        // Stored in integer as 1 or 0.
        f.integer = *static_cast<const UA_Boolean*>(p) ? 1 : 0;
    } else if (t == &UA_TYPES[UA_TYPES_SBYTE] || t == &UA_TYPES[UA_TYPES_BYTE] || t == &UA_TYPES[UA_TYPES_INT16] ||
               t == &UA_TYPES[UA_TYPES_UINT16] || t == &UA_TYPES[UA_TYPES_INT32] || t == &UA_TYPES[UA_TYPES_UINT32] ||
               t == &UA_TYPES[UA_TYPES_INT64] || t == &UA_TYPES[UA_TYPES_STATUSCODE]) {
        f.kind = Kind::integer;
        if (t == &UA_TYPES[UA_TYPES_SBYTE]) f.integer = *static_cast<const UA_SByte*>(p);
        if (t == &UA_TYPES[UA_TYPES_BYTE]) f.integer = *static_cast<const UA_Byte*>(p);
        if (t == &UA_TYPES[UA_TYPES_INT16]) f.integer = *static_cast<const UA_Int16*>(p);
        if (t == &UA_TYPES[UA_TYPES_UINT16]) f.integer = *static_cast<const UA_UInt16*>(p);
        if (t == &UA_TYPES[UA_TYPES_INT32]) f.integer = *static_cast<const UA_Int32*>(p);
        if (t == &UA_TYPES[UA_TYPES_UINT32]) f.integer = *static_cast<const UA_UInt32*>(p);
        if (t == &UA_TYPES[UA_TYPES_INT64]) f.integer = *static_cast<const UA_Int64*>(p);
        if (t == &UA_TYPES[UA_TYPES_STATUSCODE]) f.integer = *static_cast<const UA_StatusCode*>(p);
    } else if (t == &UA_TYPES[UA_TYPES_UINT64]) {
        f.kind = Kind::real;  // beyond int64: kept as a number
        f.real = static_cast<double>(*static_cast<const UA_UInt64*>(p));
    } else if (t == &UA_TYPES[UA_TYPES_FLOAT]) {
        f.kind = Kind::real;
        f.real = *static_cast<const UA_Float*>(p);
    } else if (t == &UA_TYPES[UA_TYPES_DOUBLE]) {
        f.kind = Kind::real;
        f.real = *static_cast<const UA_Double*>(p);
    } else if (t == &UA_TYPES[UA_TYPES_DATETIME]) {
        f.kind = Kind::time;
        // A DateTime counts 100 ns ticks from 1601. Subtracting the Unix epoch's ticks and
        // dividing by 1e7 gives seconds since 1970: UA_DATETIME_UNIX_EPOCH + 15,000,000 becomes
        // 1.5.
        f.real = static_cast<double>(*static_cast<const UA_DateTime*>(p) - UA_DATETIME_UNIX_EPOCH) / 1e7;
    } else if (t == &UA_TYPES[UA_TYPES_STRING]) {
        f.kind = Kind::text;
        f.text = text_of(*static_cast<const UA_String*>(p));
    } else if (t == &UA_TYPES[UA_TYPES_LOCALIZEDTEXT]) {
        f.kind = Kind::text;
        // Only the text is kept; the locale is dropped. Likewise, a QualifiedName below keeps only
        // its name, without its namespace index.
        f.text = text_of(static_cast<const UA_LocalizedText*>(p)->text);
    } else if (t == &UA_TYPES[UA_TYPES_QUALIFIEDNAME]) {
        f.kind = Kind::text;
        f.text = text_of(static_cast<const UA_QualifiedName*>(p)->name);
    } else if (t == &UA_TYPES[UA_TYPES_BYTESTRING]) {
        f.kind = Kind::bytes;
        // The raw bytes go into text; kind bytes tells them apart from a string.
        f.text = text_of(*static_cast<const UA_ByteString*>(p));
    } else if (t == &UA_TYPES[UA_TYPES_NODEID]) {
        // The identifier without its namespace, which the op writes as the
        // namespace's URI.
        UA_NodeId id = *static_cast<const UA_NodeId*>(p);
        f.kind = Kind::node_id;
        f.ns = id.namespaceIndex;
        // This zeroes the index on a shallow local copy, not in the variant, so print writes no
        // "ns=" part. For example, ns=2;i=5 gives ns 2 and text "i=5".
        id.namespaceIndex = 0;
        UA_String printed = UA_STRING_NULL;
        UA_NodeId_print(&id, &printed);
        f.text = text_of(printed);
        // print allocates printed, so it must be cleared. If print fails, printed stays null and
        // text stays empty.
        UA_String_clear(&printed);
    }
    return f;
}

}  // namespace norvane::live
