// Events in a subscription: the monitored item that selects an event's
// fields (and filters by severity on the server), and those fields as plain
// values, made without the interpreter lock.
#pragma once

#include <open62541/types.h>

#include "live_subscription.hpp"

namespace norvane::live {

// The event monitored item on node: the caller's fields, then EventType (to
// tell the server's queue-overflow events whatever fields were asked for),
// and Severity at least min_severity when asked. The item owns its filter.
UA_MonitoredItemCreateRequest event_item(const UA_NodeId& node, const EventSettings& e, std::uint32_t queue_size);

const UA_EventNotificationList* event_list(const UA_ExtensionObject& e);
FieldValue field_value(const UA_Variant& v);

}  // namespace norvane::live
