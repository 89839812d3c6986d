// The ops of _mqtt_link.
#pragma once

#include "pipeline/data.hpp"

namespace norvane::mqtt {

// Publishes this run's readings to the payload's broker and writes
// "mqtt_status".
void mqtt_publish_op(pipeline::Data& data);

// Takes the messages that arrived on the payload's topics since the previous
// call into "mqtt_messages" (and "values", "mqtt_subscription").
void mqtt_subscribe_op(pipeline::Data& data);

}  // namespace norvane::mqtt
