// A client of open62541 configured for a session's settings: security,
// credentials, the quiet logger and the bound on TCP connections a connect
// may open.
#pragma once

#include <open62541/client.h>

#include "live_session.hpp"

namespace norvane::live {

// A client configured for the settings; null with *status set when the
// security configuration fails. *connect_budget must outlive the client:
// the client's state callback counts down the TCP connections a connect may
// still open there (see open_connections_left).
UA_Client* make_client(const ConnectionSettings& settings, int* connect_budget, UA_StatusCode* status);

// How many TCP connections a connect needs: the library reconnects by
// itself while it connects (a secure connect closes its discovery channel
// and opens the encrypted one, and a server may name another discovery
// address). A peer that hangs up on every attempt would make that a storm,
// so a connect is allowed this many and no more.
int connections_per_connect(const ConnectionSettings& settings);

}  // namespace norvane::live
