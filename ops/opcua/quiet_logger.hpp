// A logger for open62541 clients that prints nothing.
#pragma once

#include <open62541/plugin/log.h>

namespace norvane::opcua {

// A logger that prints nothing: a library must not write to the host's
// stdout, which may carry the host's own data or be a pipe nobody drains.
//
// Assign it to the client config's `logging` BEFORE UA_ClientConfig_setDefault
// (which otherwise installs the stdout logger and hands its pointer to the
// event loop and the security policies), and build the client with
// UA_Client_newWithConfig: UA_Client_new() already installs the stdout logger
// itself.
//
// Ownership: the logger lives on the heap and its `clear` callback deletes it.
// In open62541 1.4, UA_Client_delete (through UA_ClientConfig_clear) calls
// `logging->clear` exactly once, after the event loop is freed, and then sets
// `logging` to NULL; so a logger handed to a client is freed by
// UA_Client_delete and must not be freed by the caller. A logger never handed
// to a client (or a config cleared with UA_ClientConfig_clear instead) is
// freed by calling its `clear`.
//
// Returns nullptr when out of memory.
UA_Logger* new_quiet_logger();

}  // namespace norvane::opcua
