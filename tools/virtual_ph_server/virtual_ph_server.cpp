// virtual-ph-server: a simulated pH meter served over OPC UA, to try pipelines
// on and to test the OPC UA source against.
#include <netdb.h>
#include <open62541/plugin/accesscontrol_default.h>
#include <open62541/plugin/create_certificate.h>
#include <open62541/plugin/log_stdout.h>
#include <open62541/server.h>
#include <open62541/server_config_default.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "history.hpp"

namespace {

// The --help text, printed as it stands. It states the option ranges, defaults and behaviour that
// the code below enforces, so a change to a limit such as kMaxBulk, or to the events, must be
// matched here.
const char* const kUsage = R"(usage: virtual-ph-server [options]

A simulated pH meter on an OPC UA server, at
  opc.tcp://HOST:PORT/VirtualPhServer

Options:
  --host HOST         address to listen on (default 127.0.0.1; 0.0.0.0 for all)
  --port PORT         TCP port, 1-65535 (default 4840)
  --set-point PH      pH the reading drifts around (default 7.0)
  --ph PH             pin the pH reading to this value, 0-14 (no drift, no noise)
  --temperature C     pin the temperature to this value in degrees Celsius,
                      -100 to 200
  --seed N            seed of the simulation, so that a run's sequence of
                      values can be repeated (default: a random seed)
  --interval MS       update period of the readings in milliseconds (default 200)
  --bulk N            N more Double variables for large reads,
                      VirtualPhMeter01.bulk.0 to VirtualPhMeter01.bulk.<N-1>,
                      0-100000 (default 0); bulk.K holds the constant K
  --meters N          simulate N meters, 1-1000 (default 1), each drifting on
                      its own (see "The plant" below)
  --history SECONDS   keep every value of the meters' variables for SECONDS,
                      up to 86400, and answer raw HistoryRead requests (see
                      "History" below); default: no history
  --namespace-padding N
                      register N namespaces (urn:norvane:padding:1 to N,
                      0-1000, default 0) before the simulator's own, which
                      then has the index N+2 instead of 2
  --alarm-high PH     raise an event when a meter's pH goes above PH, and
                      another when it comes back (see "Events" below)
  --alarm-low PH      the same for a pH below PH
  --alarm-every MS    also raise a periodic event every MS milliseconds
                      (0.1-3600000; round-robin over the meters)
  --log-level LEVEL   server log output: error, warning (default), info, debug
  -v, --verbose       same as --log-level info
  -h, --help          show this text

Security and logins (default: one endpoint without security, anonymous only):
  --security          also offer Sign and SignAndEncrypt endpoints with the
                      policies Basic256Sha256, Aes128Sha256RsaOaep and
                      Aes256Sha256RsaPss; the endpoint without security then
                      serves discovery only (GetEndpoints, FindServers). Uses
                      a self-signed certificate made at start (RSA 2048, URI
                      urn:norvane:VirtualPhServer, DNS localhost, IP 127.0.0.1)
                      unless --certificate and --private-key are given.
                      Any client certificate is accepted: a test simulator
                      keeps no trust list.
  --certificate PATH  the server certificate, DER or PEM (with --private-key;
                      implies --security)
  --private-key PATH  its private key, DER or PEM, without a password
  --write-certificate PATH
                      write the server certificate (DER) to PATH once it is
                      configured, for clients to trust (implies --security)
  --user NAME:PASSWORD
                      accept this username login (repeatable); anonymous
                      logins are then refused. Without --security the
                      password travels unencrypted.
  --allow-anonymous   accept anonymous logins next to --user
  --allow-insecure    with --security, also accept sessions on the endpoint
                      without security

Operation limits (default 0: no limit), declared under
Server/ServerCapabilities/OperationLimits; a request over one fails with
BadTooManyOperations:
  --max-nodes-per-read N            Read and HistoryRead
  --max-nodes-per-browse N          Browse
  --max-monitored-items-per-call N  CreateMonitoredItems, ModifyMonitoredItems
  --max-nodes-per-history-read N    HistoryRead (MaxNodesPerHistoryReadData)
  --max-references-per-node N       references per node in one Browse answer;
                                    the rest follows with BrowseNext

Variables, read-only, in the namespace urn:norvane:virtual-ph-server, which
has the index 2 unless --namespace-padding moves it (node ids ns=2;s=NAME):
  VirtualPhMeter01.pH           Double  the pH reading: a slow drift around the
                                        set point plus noise, within 0..14
  VirtualPhMeter01.temperature  Double  the sample temperature in degrees
                                        Celsius, drifting around 25
  VirtualPhMeter01.pHFloat      Float   the pH reading as a Float
  VirtualPhMeter01.pHInt32      Int32   the pH reading rounded to an Int32
  VirtualPhMeter01.label        String  "VirtualPhMeter01 simulated pH meter"
  VirtualPhMeter01.recentPH     Double array, the last 5 pH readings, oldest first
  VirtualPhMeter01.sequence     UInt32  counts the updates: one more each update
  VirtualPhMeter01.faulty       Double  7.0 with status BadSensorFailure
  VirtualPhMeter01.uncertain    Double  7.0 with status UncertainLastUsableValue
  VirtualPhMeter01.bulk.K       Double  with --bulk N, for K from 0 to N-1

VirtualPhMeter01 shows the readings of the first meter of the plant.

The plant: Objects/Line1 (a folder, ns=2;s=Line1) organizes the meters
Meter01 to MeterNN (objects ns=2;s=Line1.MeterNN), each with the variables
  Line1.MeterNN.pH, .temperature, .sequence, .faulty, .uncertain
as described above (browse names pH, temperature, sequence, faulty,
uncertain). Each meter drifts on its own; with --seed, each repeatably.
Line1 also organizes a folder Links (ns=2;s=Line1.Links) that organizes Line1
again: a deliberate reference cycle, for clients that must survive one.

History: with --history, every variable of the meters (not the bulk ones)
has Historizing true and the access level HistoryRead. HistoryRead answers
raw reads (ReadRawModifiedDetails, isReadModified false) with the values as
written, each with the source timestamp of its update: the start time is
included and the end time excluded; the start later than the end reads
backwards; an open start or end (DateTime 0) needs numValuesPerNode.
returnBounds adds the values at or just outside both ends (BadBoundNotFound
where there is none). A request that asks for fewer values than there are,
or more than 100000, gets a continuation point for the rest. An interval
without values reads as GoodNoData; a variable without history as
BadHistoryOperationUnsupported. The newest value of a variable is kept
however old it is.

Events: with --alarm-high or --alarm-low, a meter whose pH crosses a limit
raises a BaseEventType event with the meter object as SourceNode, its name
(Meter01) as SourceName, Time = the update's timestamp and
  Severity 700, Message "pH 7.52 above the high limit 7.5"
                        "pH 6.48 below the low limit 6.5"
  Severity 300, Message "pH 7.48 back below the high limit 7.5"
                        "pH 6.52 back above the low limit 6.5"
(the pH with as many decimals as it takes to show which side it is on).
--alarm-every events have Severity 100 and the Message
"periodic event K: pH X". Events reach subscribers of the Server object,
Line1 and the meter objects.

Monitored items are sampled on every update (the server revises every
sampling interval to 0: sampling on change), so a subscriber misses no update
and sees none twice; publishing intervals from 10 ms, queues up to 10000.
Sessions time out after what the client asks, up to one hour; a
subscription's lifetime count goes up to 360000 (an hour at 10 ms publishing).

Prints one line "ready" once it is listening; logs go to stdout as well.
Stops on SIGINT (Ctrl-C) or SIGTERM with exit status 0. A restart on the port
it left listens at once; a port another server listens on fails the start.
Exits with status 1 when it cannot start (the port is taken, an unreadable
certificate, say) and 2 on a bad option.
)";

// Length of the recentPH window and of Meter::recent.
constexpr std::size_t kRecentCount = 5;

// The parsed command line. An unset optional means the option was not given: no pinned reading, no
// history, no alarm limit, no periodic events. The operation limits use 0 for no limit, and
// parse_options checks the ranges and the options that depend on one another.
struct Options {
    std::string host = "127.0.0.1";
    UA_UInt16 port = 4840;
    double set_point = 7.0;
    std::optional<double> pinned_ph;
    std::optional<double> pinned_temperature;
    std::optional<std::uint64_t> seed;
    double interval_ms = 200.0;
    UA_LogLevel log_level = UA_LOGLEVEL_WARNING;
    std::size_t bulk = 0;
    bool security = false;
    std::string certificate_path;
    std::string private_key_path;
    std::string write_certificate_path;
    std::vector<std::pair<std::string, std::string>> users;
    bool allow_anonymous = false;
    bool allow_insecure = false;
    std::size_t meters = 1;
    std::optional<double> history_s;
    UA_UInt16 namespace_padding = 0;
    std::optional<double> alarm_high;
    std::optional<double> alarm_low;
    std::optional<double> alarm_every_ms;
    UA_UInt32 max_nodes_per_read = 0;
    UA_UInt32 max_nodes_per_browse = 0;
    UA_UInt32 max_monitored_items_per_call = 0;
    UA_UInt32 max_nodes_per_history_read = 0;
    UA_UInt32 max_references_per_node = 0;
};

// Goes into the certificate's URI entry and into the application description; clients that compare
// the two need them equal.
const char* const kApplicationUri = "urn:norvane:VirtualPhServer";
// Upper bounds of --bulk, --meters, --history and --namespace-padding, checked in parse_options.
constexpr std::size_t kMaxBulk = 100000;
constexpr std::size_t kMaxMeters = 1000;
constexpr double kMaxHistorySeconds = 86400.0;
constexpr unsigned kMaxNamespacePadding = 1000;

// The simulated probe: each reading is a mean-reverting drift around its
// base value plus white noise, so a window of readings looks like a real
// meter's: steady in the short term, wandering slowly in the long term.
struct Meter {
    // Each meter has a generator of its own, so its sequence of readings depends only on its seed,
    // not on the other meters; unit draws standard normal numbers from it.
    std::mt19937_64 rng;
    std::normal_distribution<double> unit{0.0, 1.0};
    double set_point = 7.0;
    std::optional<double> pinned_ph;
    std::optional<double> pinned_temperature;
    // The two drift states evolve across updates; ph and temperature hold the latest readings that
    // publish writes.
    double ph_drift = 0.0;
    double temperature_drift = 0.0;
    double ph = 7.0;
    double temperature = 25.0;
    // The last kRecentCount pH readings, oldest first; recent_filled counts the valid ones until
    // the window is full.
    std::array<double, kRecentCount> recent{};
    std::size_t recent_filled = 0;
};

// Ornstein-Uhlenbeck step: pulls back towards 0 with time constant tau_s and
// diffuses by sigma per square-root second.
double drift_step(Meter& meter, double drift, double dt_s, double tau_s, double sigma) {
    // One Euler step of the process: drift 0.1 over dt 0.2 s with tau 60 s loses 0.1*0.2/60 =
    // 0.00033, and sigma 0.02 adds 0.02*sqrt(0.2) = 0.0089 times a standard normal draw.
    return drift - drift * dt_s / tau_s + sigma * std::sqrt(dt_s) * meter.unit(meter.rng);
}

void advance(Meter& meter, double dt_s) {
    // Four draws happen in a fixed order on every update, even with pinned readings, so a seed
    // gives the same sequence whatever is pinned; reordering them would change every seeded run.
    meter.ph_drift = drift_step(meter, meter.ph_drift, dt_s, 60.0, 0.02);
    meter.temperature_drift = drift_step(meter, meter.temperature_drift, dt_s, 120.0, 0.05);
    const double ph_noise = 0.005 * meter.unit(meter.rng);
    const double temperature_noise = 0.02 * meter.unit(meter.rng);
    // A pinned pH is used as given; a simulated one is clamped into 0..14, so a set point of 0
    // never gives a negative reading.
    meter.ph = meter.pinned_ph ? *meter.pinned_ph : std::clamp(meter.set_point + meter.ph_drift + ph_noise, 0.0, 14.0);
    meter.temperature =
        meter.pinned_temperature ? *meter.pinned_temperature : 25.0 + meter.temperature_drift + temperature_noise;
    // The window fills in order first and then shifts left by one: after 7 updates it holds the
    // readings of updates 3 to 7.
    if (meter.recent_filled < kRecentCount) {
        meter.recent[meter.recent_filled++] = meter.ph;
    } else {
        std::rotate(meter.recent.begin(), meter.recent.begin() + 1, meter.recent.end());
        meter.recent.back() = meter.ph;
    }
}

// The simulator's namespace index: 2, unless padding namespaces come first.
UA_UInt16 g_ns = 2;

// open62541 takes mutable C strings in its node id and text helpers, but only
// reads them (or copies them) there.
UA_NodeId string_node(const char* name) { return UA_NODEID_STRING(g_ns, const_cast<char*>(name)); }
// The returned id points into name's buffer without copying it, so name must outlive every use of
// the id.
UA_NodeId string_node(const std::string& name) { return string_node(name.c_str()); }

// Where a meter's pH stands against the alarm limits.
enum class Band { inside, above, below };

// One meter of the plant, Line1/MeterNN, and the node ids of its variables.
struct PlantMeter {
    // The meter's own simulation state, advanced on every tick.
    Meter meter;
    std::string name;    // Meter01
    std::string object;  // Line1.Meter01
    // Node ids (string parts) of the three variables that publish writes on every tick.
    std::string ph, temperature, sequence;
    // The side of the limits seen at the last check. It starts inside, so a meter that begins
    // above the high limit raises its event at the first check.
    Band band = Band::inside;
};

// State shared by the timer callbacks, which receive it as their data pointer; the one instance
// lives in main for as long as the server runs.
struct Server {
    UA_Server* server = nullptr;
    std::vector<PlantMeter> meters;
    double interval_s = 0.2;
    // One update counter for the whole plant: the same value is written to every meter's sequence
    // variable.
    UA_UInt32 sequence = 0;
    std::optional<double> alarm_high;
    std::optional<double> alarm_low;
    double alarm_every_ms = 0.0;
    // Start of the periodic events and the number raised so far; on_alarm_tick derives how many
    // are due from both.
    UA_DateTime alarm_every_since = 0;
    std::uint64_t alarm_every_count = 0;
};

// Each value carries the time of the meter's update as its source timestamp:
// the time of the measurement, the same for every read and every monitored
// item, however late one samples it.
void write_stamped(UA_Server* server, const UA_NodeId& node, const UA_Variant& variant, UA_DateTime measured) {
    // The variant is only borrowed: its data must stay valid until the write returns, which all
    // callers ensure with locals.
    UA_DataValue value;
    UA_DataValue_init(&value);
    value.value = variant;
    value.hasValue = true;
    value.sourceTimestamp = measured;
    value.hasSourceTimestamp = true;
    UA_Server_writeDataValue(server, node, value);
}

void write_scalar(UA_Server* server, const UA_NodeId& node, const void* value, const UA_DataType* type,
                  UA_DateTime measured) {
    UA_Variant variant;
    // setScalar takes a mutable pointer, while the write only reads the value.
    UA_Variant_setScalar(&variant, const_cast<void*>(value), type);
    write_stamped(server, node, variant, measured);
}

// Writes one update's readings: the VirtualPhMeter01 variables mirror the first meter, then each
// plant meter's pH and temperature, then the sequence counters. pHInt32 rounds half away from
// zero, so 7.5 becomes 8 and 6.49 becomes 6.
void publish(Server& s, UA_DateTime measured) {
    const Meter& m = s.meters.front().meter;
    const UA_Float ph_float = static_cast<UA_Float>(m.ph);
    const UA_Int32 ph_int = static_cast<UA_Int32>(std::lround(m.ph));
    const UA_DataType* double_type = &UA_TYPES[UA_TYPES_DOUBLE];
    write_scalar(s.server, string_node("VirtualPhMeter01.pH"), &m.ph, double_type, measured);
    write_scalar(s.server, string_node("VirtualPhMeter01.temperature"), &m.temperature, double_type, measured);
    write_scalar(s.server, string_node("VirtualPhMeter01.pHFloat"), &ph_float, &UA_TYPES[UA_TYPES_FLOAT], measured);
    write_scalar(s.server, string_node("VirtualPhMeter01.pHInt32"), &ph_int, &UA_TYPES[UA_TYPES_INT32], measured);
    UA_Variant recent;
    // recentPH has as many elements as readings so far: 1 after the first update, 5 from the fifth
    // on.
    UA_Variant_setArray(&recent, const_cast<double*>(m.recent.data()), m.recent_filled, double_type);
    write_stamped(s.server, string_node("VirtualPhMeter01.recentPH"), recent, measured);
    for (const PlantMeter& pm : s.meters) {
        write_scalar(s.server, string_node(pm.ph), &pm.meter.ph, double_type, measured);
        write_scalar(s.server, string_node(pm.temperature), &pm.meter.temperature, double_type, measured);
    }
    // Last, so that a reader who sees sequence K also finds update K's values.
    write_scalar(s.server, string_node("VirtualPhMeter01.sequence"), &s.sequence, &UA_TYPES[UA_TYPES_UINT32], measured);
    // The plant meters' counters are also written only after all of their readings.
    for (const PlantMeter& pm : s.meters) {
        write_scalar(s.server, string_node(pm.sequence), &s.sequence, &UA_TYPES[UA_TYPES_UINT32], measured);
    }
}

// --- events -----------------------------------------------------------------

void raise_event(Server& s, const PlantMeter& pm, UA_UInt16 severity, const std::string& message, UA_DateTime time) {
    // Creates a BaseEventType event node, writes its Severity, Message, SourceName and Time, and
    // triggers it with the meter object as origin. The last argument of triggerEvent deletes the
    // event node once it has been triggered. A failure is logged as a warning and the update goes
    // on.
    UA_NodeId event;
    UA_StatusCode status = UA_Server_createEvent(s.server, UA_NODEID_NUMERIC(0, UA_NS0ID_BASEEVENTTYPE), &event);
    if (status != UA_STATUSCODE_GOOD) {
        UA_LOG_WARNING(UA_Server_getConfig(s.server)->logging, UA_LOGCATEGORY_USERLAND, "could not create an event: %s",
                       UA_StatusCode_name(status));
        return;
    }
    // The text and name only point into message and pm.name, which outlive every write below.
    UA_LocalizedText text = UA_LOCALIZEDTEXT(const_cast<char*>("en-US"), const_cast<char*>(message.c_str()));
    UA_String source = UA_STRING(const_cast<char*>(pm.name.c_str()));
    UA_Server_writeObjectProperty_scalar(s.server, event, UA_QUALIFIEDNAME(0, const_cast<char*>("Severity")), &severity,
                                         &UA_TYPES[UA_TYPES_UINT16]);
    UA_Server_writeObjectProperty_scalar(s.server, event, UA_QUALIFIEDNAME(0, const_cast<char*>("Message")), &text,
                                         &UA_TYPES[UA_TYPES_LOCALIZEDTEXT]);
    UA_Server_writeObjectProperty_scalar(s.server, event, UA_QUALIFIEDNAME(0, const_cast<char*>("SourceName")), &source,
                                         &UA_TYPES[UA_TYPES_STRING]);
    UA_Server_writeObjectProperty_scalar(s.server, event, UA_QUALIFIEDNAME(0, const_cast<char*>("Time")), &time,
                                         &UA_TYPES[UA_TYPES_DATETIME]);
    status = UA_Server_triggerEvent(s.server, event, string_node(pm.object), nullptr, true);
    if (status != UA_STATUSCODE_GOOD) {
        UA_LOG_WARNING(UA_Server_getConfig(s.server)->logging, UA_LOGCATEGORY_USERLAND, "could not raise an event: %s",
                       UA_StatusCode_name(status));
    }
}

// The fewest significant digits, at most 17, whose text reads back as exactly value: for 7.5,
// "%.1g" gives "8", which differs, and "%.2g" gives "7.5". Seventeen digits always read back as
// the same double, so the loop ends there at the latest.
std::string shortest(double value) {
    char text[32];
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value) {
            break;
        }
    }
    return text;
}

// The pH with as few decimals (two at least) as keep it on the side of the
// limit it is on: "7.50 above the high limit 7.5" would contradict itself.
template <typename OnSide>
std::string ph_text(double ph, OnSide on_side) {
    // Adds decimals, from two, until the printed number, read back, still satisfies on_side. For a
    // high limit 7.5 and a pH of 7.5004, "7.50" and "7.500" fail v > 7.5 and "7.5004" passes. An
    // on_side that is always true gives two decimals.
    char text[32];
    for (int decimals = 2; decimals <= 17; ++decimals) {
        std::snprintf(text, sizeof text, "%.*f", decimals, ph);
        if (on_side(std::strtod(text, nullptr))) {
            break;
        }
    }
    return text;
}

void check_limits(Server& s, PlantMeter& pm, UA_DateTime measured) {
    const double ph = pm.meter.ph;
    const Band band = s.alarm_high && ph > *s.alarm_high ? Band::above
                      : s.alarm_low && ph < *s.alarm_low ? Band::below
                                                         : Band::inside;
    if (band == pm.band) {
        return;
    }
    // A jump from one side to the other returns first, then leaves.
    if (pm.band == Band::above) {
        const double high = *s.alarm_high;
        raise_event(
            s, pm, 300,
            "pH " + ph_text(ph, [&](double v) { return v <= high; }) + " back below the high limit " + shortest(high),
            measured);
    } else if (pm.band == Band::below) {
        const double low = *s.alarm_low;
        raise_event(
            s, pm, 300,
            "pH " + ph_text(ph, [&](double v) { return v >= low; }) + " back above the low limit " + shortest(low),
            measured);
    }
    if (band == Band::above) {
        const double high = *s.alarm_high;
        raise_event(s, pm, 700,
                    "pH " + ph_text(ph, [&](double v) { return v > high; }) + " above the high limit " + shortest(high),
                    measured);
    } else if (band == Band::below) {
        const double low = *s.alarm_low;
        raise_event(s, pm, 700,
                    "pH " + ph_text(ph, [&](double v) { return v < low; }) + " below the low limit " + shortest(low),
                    measured);
    }
    // Stored only after the events, so a jump from above to below in one update raises both "back
    // below the high limit" and "below the low limit".
    pm.band = band;
}

// Periodic events keep their rate on a late turn of the event loop: each
// turn raises as many as are due since the start.
void on_alarm_tick(UA_Server*, void* data) {
    Server& s = *static_cast<Server*>(data);
    const UA_DateTime now = UA_DateTime_now();
    // Elapsed time since the start decides how many events are due: a period of 50 ms and 1030 ms
    // elapsed give 20 due.
    const double elapsed_ms = static_cast<double>(now - s.alarm_every_since) / UA_DATETIME_MSEC;
    const auto due = static_cast<std::uint64_t>(elapsed_ms / s.alarm_every_ms);
    // After a long stall, a burst of at most a second's worth.
    const auto most = static_cast<std::uint64_t>(std::max(1.0, 1000.0 / s.alarm_every_ms));
    // Far behind, the count skips ahead and the skipped numbers are never raised: with a period of
    // 100 ms, 500 due and 10 raised, the count jumps to 490 and events 491 to 500 follow.
    if (due > s.alarm_every_count + most) {
        s.alarm_every_count = due - most;
    }
    while (s.alarm_every_count < due) {
        const std::uint64_t k = ++s.alarm_every_count;
        // Round-robin from the first meter: with 3 meters, event 1 goes to Meter01, 3 to Meter03
        // and 4 to Meter01 again.
        const PlantMeter& pm = s.meters[(k - 1) % s.meters.size()];
        raise_event(s, pm, 100,
                    "periodic event " + std::to_string(k) + ": pH " + ph_text(pm.meter.ph, [](double) { return true; }),
                    now);
    }
}

void on_tick(UA_Server*, void* data) {
    // Each tick advances every meter by the nominal interval, not by the measured time since the
    // last tick, counts the update, and takes one timestamp for all of its writes and events, so
    // an event's Time equals the source timestamp of the values that raised it.
    Server& s = *static_cast<Server*>(data);
    for (PlantMeter& pm : s.meters) {
        advance(pm.meter, s.interval_s);
    }
    // The counter wraps to 0 after the largest UInt32, as unsigned arithmetic does.
    ++s.sequence;
    const UA_DateTime measured = UA_DateTime_now();
    publish(s, measured);
    if (s.alarm_high || s.alarm_low) {
        for (PlantMeter& pm : s.meters) {
            check_limits(s, pm, measured);
        }
    }
}

// --- address space ------------------------------------------------------------

struct VariableSpec {
    // The string part of the node id; name below is both the browse name and the display name.
    std::string node;
    const char* name;
    const UA_DataType* type;
    UA_Int32 value_rank;
    // The initial value for a scalar; array variables start empty and leave it unused.
    const void* initial;
};

UA_StatusCode add_variable(UA_Server* server, const std::string& parent, const VariableSpec& v,
                           virtual_ph::History* history) {
    // Adds a read-only variable under parent with HasComponent and BaseDataVariableType. With a
    // history given, the variable also gets the HistoryRead access bit and Historizing true, and
    // is registered with the history under its node id.
    UA_VariableAttributes attr = UA_VariableAttributes_default;
    // Sampling happens on every write (see configure), never by a timer.
    attr.minimumSamplingInterval = 0.0;
    attr.displayName = UA_LOCALIZEDTEXT(const_cast<char*>("en-US"), const_cast<char*>(v.name));
    attr.dataType = v.type->typeId;
    attr.valueRank = v.value_rank;
    attr.accessLevel = UA_ACCESSLEVELMASK_READ;
    if (history != nullptr) {
        attr.accessLevel |= UA_ACCESSLEVELMASK_HISTORYREAD;
        attr.historizing = true;
        history->add_historized(v.node);
    }
    // The user access level matches, so the per-user check grants the same access as the node's.
    attr.userAccessLevel = attr.accessLevel;
    // An array variable needs its dimensions stated (0: any length) for the
    // server to accept an empty array as its first value.
    UA_UInt32 any_length = 0;
    if (v.value_rank == UA_VALUERANK_SCALAR) {
        UA_Variant_setScalar(&attr.value, const_cast<void*>(v.initial), v.type);
    } else {
        attr.arrayDimensions = &any_length;
        attr.arrayDimensionsSize = 1;
        // The sentinel marks an empty array, distinct from no value at all.
        UA_Variant_setArray(&attr.value, UA_EMPTY_ARRAY_SENTINEL, 0, v.type);
    }
    return UA_Server_addVariableNode(server, string_node(v.node), string_node(parent),
                                     UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT),
                                     UA_QUALIFIEDNAME(g_ns, const_cast<char*>(v.name)),
                                     UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, nullptr, nullptr);
}

UA_StatusCode add_object(UA_Server* server, const std::string& id, const char* name, const UA_NodeId& parent,
                         bool folder) {
    // Links the object to parent with Organizes, as a FolderType when folder is true and a
    // BaseObjectType otherwise.
    UA_ObjectAttributes object = UA_ObjectAttributes_default;
    object.displayName = UA_LOCALIZEDTEXT(const_cast<char*>("en-US"), const_cast<char*>(name));
    // Subscribers of a meter or of its line receive its events.
    object.eventNotifier = UA_EVENTNOTIFIER_SUBSCRIBE_TO_EVENT;
    return UA_Server_addObjectNode(server, string_node(id), parent, UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                   UA_QUALIFIEDNAME(g_ns, const_cast<char*>(name)),
                                   UA_NODEID_NUMERIC(0, folder ? UA_NS0ID_FOLDERTYPE : UA_NS0ID_BASEOBJECTTYPE), object,
                                   nullptr, nullptr);
}

// A value with a status of its own, as a meter reports a broken probe: the
// stored data value carries it to every read.
UA_StatusCode write_with_status(UA_Server* server, const std::string& node, UA_StatusCode code) {
    // The fixed 7.0 and its timestamp are written once, when the node is made; no update writes
    // these variables again, so every read sees that same data value and status.
    UA_Double seven = 7.0;
    UA_DataValue value;
    UA_DataValue_init(&value);
    UA_Variant_setScalar(&value.value, &seven, &UA_TYPES[UA_TYPES_DOUBLE]);
    value.hasValue = true;
    value.status = code;
    value.hasStatus = true;
    value.sourceTimestamp = UA_DateTime_now();
    value.hasSourceTimestamp = true;
    return UA_Server_writeDataValue(server, string_node(node), value);
}

UA_StatusCode add_namespaces(UA_Server* server, unsigned padding) {
    // Namespaces 0 and 1 always exist, so the first added one gets index 2; padding N pushes the
    // simulator's namespace to N+2. With padding 3, the padding URIs get 2 to 4 and the simulator
    // gets 5.
    for (unsigned k = 1; k <= padding; ++k) {
        UA_Server_addNamespace(server, ("urn:norvane:padding:" + std::to_string(k)).c_str());
    }
    // g_ns must be set before any node is made, as every string_node call reads it.
    g_ns = UA_Server_addNamespace(server, "urn:norvane:virtual-ph-server");
    // An index other than the expected one fails the start instead of serving nodes under an index
    // that clients and the history, given padding + 2, would not find.
    if (g_ns != padding + 2) {
        std::fprintf(stderr, "virtual-ph-server: expected namespace index %u, got %u\n", padding + 2,
                     static_cast<unsigned>(g_ns));
        return UA_STATUSCODE_BADINTERNALERROR;
    }
    return UA_STATUSCODE_GOOD;
}

UA_StatusCode add_meter_nodes(UA_Server* server, virtual_ph::History* history) {
    // Builds VirtualPhMeter01 under Objects with its variables, then stamps the fixed statuses
    // onto faulty and uncertain; the first failure is returned at once.
    UA_StatusCode status =
        add_object(server, "VirtualPhMeter01", "VirtualPhMeter01", UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER), false);
    if (status != UA_STATUSCODE_GOOD) {
        return status;
    }
    const UA_Double zero_double = 0.0;
    const UA_Float zero_float = 0.0f;
    const UA_Int32 zero_int = 0;
    // The label is written only here; publish never changes it.
    UA_String label = UA_STRING(const_cast<char*>("VirtualPhMeter01 simulated pH meter"));
    const UA_DataType* double_type = &UA_TYPES[UA_TYPES_DOUBLE];
    const VariableSpec variables[] = {
        {"VirtualPhMeter01.pH", "pH", double_type, UA_VALUERANK_SCALAR, &zero_double},
        {"VirtualPhMeter01.temperature", "temperature", double_type, UA_VALUERANK_SCALAR, &zero_double},
        {"VirtualPhMeter01.pHFloat", "pHFloat", &UA_TYPES[UA_TYPES_FLOAT], UA_VALUERANK_SCALAR, &zero_float},
        {"VirtualPhMeter01.pHInt32", "pHInt32", &UA_TYPES[UA_TYPES_INT32], UA_VALUERANK_SCALAR, &zero_int},
        {"VirtualPhMeter01.label", "label", &UA_TYPES[UA_TYPES_STRING], UA_VALUERANK_SCALAR, &label},
        {"VirtualPhMeter01.recentPH", "recentPH", double_type, UA_VALUERANK_ONE_DIMENSION, nullptr},
        {"VirtualPhMeter01.sequence", "sequence", &UA_TYPES[UA_TYPES_UINT32], UA_VALUERANK_SCALAR, &zero_int},
        {"VirtualPhMeter01.faulty", "faulty", double_type, UA_VALUERANK_SCALAR, &zero_double},
        {"VirtualPhMeter01.uncertain", "uncertain", double_type, UA_VALUERANK_SCALAR, &zero_double},
    };
    for (const VariableSpec& v : variables) {
        status = add_variable(server, "VirtualPhMeter01", v, history);
        if (status != UA_STATUSCODE_GOOD) {
            return status;
        }
    }
    status = write_with_status(server, "VirtualPhMeter01.faulty", UA_STATUSCODE_BADSENSORFAILURE);
    if (status == UA_STATUSCODE_GOOD) {
        status = write_with_status(server, "VirtualPhMeter01.uncertain", UA_STATUSCODE_UNCERTAINLASTUSABLEVALUE);
    }
    return status;
}

UA_StatusCode add_plant_nodes(UA_Server* server, const std::vector<PlantMeter>& meters, virtual_ph::History* history) {
    // Each step runs only while status is Good, so the first failure passes through the remaining
    // steps unchanged and is returned.
    UA_StatusCode status = add_object(server, "Line1", "Line1", UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER), true);
    const UA_Double zero_double = 0.0;
    const UA_UInt32 zero = 0;
    const UA_DataType* double_type = &UA_TYPES[UA_TYPES_DOUBLE];
    for (const PlantMeter& pm : meters) {
        if (status == UA_STATUSCODE_GOOD) {
            status = add_object(server, pm.object, pm.name.c_str(), string_node("Line1"), false);
        }
        const VariableSpec variables[] = {
            {pm.ph, "pH", double_type, UA_VALUERANK_SCALAR, &zero_double},
            {pm.temperature, "temperature", double_type, UA_VALUERANK_SCALAR, &zero_double},
            {pm.sequence, "sequence", &UA_TYPES[UA_TYPES_UINT32], UA_VALUERANK_SCALAR, &zero},
            {pm.object + ".faulty", "faulty", double_type, UA_VALUERANK_SCALAR, &zero_double},
            {pm.object + ".uncertain", "uncertain", double_type, UA_VALUERANK_SCALAR, &zero_double},
        };
        for (const VariableSpec& v : variables) {
            if (status == UA_STATUSCODE_GOOD) {
                status = add_variable(server, pm.object, v, history);
            }
        }
        if (status == UA_STATUSCODE_GOOD) {
            status = write_with_status(server, pm.object + ".faulty", UA_STATUSCODE_BADSENSORFAILURE);
        }
        if (status == UA_STATUSCODE_GOOD) {
            status = write_with_status(server, pm.object + ".uncertain", UA_STATUSCODE_UNCERTAINLASTUSABLEVALUE);
        }
    }
    // The one reference cycle: Line1 -> Links -> Line1, all Organizes.
    if (status == UA_STATUSCODE_GOOD) {
        status = add_object(server, "Line1.Links", "Links", string_node("Line1"), true);
    }
    if (status == UA_STATUSCODE_GOOD) {
        // No namespace URI and server index 0: a node of this server.
        const UA_ExpandedNodeId line = {string_node("Line1"), UA_STRING_NULL, 0};
        // A forward Organizes reference from Links to Line1, closing the cycle that Line1
        // organizing Links opened.
        status = UA_Server_addReference(server, string_node("Line1.Links"), UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                        line, true);
    }
    return status;
}

UA_StatusCode add_bulk_nodes(UA_Server* server, std::size_t count, virtual_ph::History* history) {
    // Each bulk variable holds its own index K as a constant Double, written once and never
    // updated. It gets no history flags, but with a history it is registered with add_plain, not
    // add_historized.
    for (std::size_t k = 0; k < count; ++k) {
        const std::string node = "VirtualPhMeter01.bulk." + std::to_string(k);
        // display must stay in scope through add_variable, since the spec points at its
        // characters.
        const std::string display = "bulk." + std::to_string(k);
        const UA_Double value = static_cast<UA_Double>(k);
        const UA_StatusCode status =
            add_variable(server, "VirtualPhMeter01",
                         {node, display.c_str(), &UA_TYPES[UA_TYPES_DOUBLE], UA_VALUERANK_SCALAR, &value}, nullptr);
        if (status != UA_STATUSCODE_GOOD) {
            return status;
        }
        if (history != nullptr) {
            history->add_plain(node);
        }
    }
    return UA_STATUSCODE_GOOD;
}

// OperationLimits lacks MaxNodesPerHistoryReadData in open62541's address
// space (it removes the node, having no such limit of its own): the
// simulator enforces it in its history and declares it here.
UA_StatusCode declare_history_read_limit(UA_Server* server, UA_UInt32 limit) {
    // Adds the standard namespace-0 node under OperationLimits as a HasProperty of PropertyType,
    // holding the limit given, 0 for no limit.
    UA_VariableAttributes attr = UA_VariableAttributes_default;
    attr.displayName = UA_LOCALIZEDTEXT(const_cast<char*>("en-US"), const_cast<char*>("MaxNodesPerHistoryReadData"));
    attr.dataType = UA_TYPES[UA_TYPES_UINT32].typeId;
    attr.valueRank = UA_VALUERANK_SCALAR;
    UA_Variant_setScalar(&attr.value, &limit, &UA_TYPES[UA_TYPES_UINT32]);
    return UA_Server_addVariableNode(
        server, UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVERCAPABILITIES_OPERATIONLIMITS_MAXNODESPERHISTORYREADDATA),
        UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVERCAPABILITIES_OPERATIONLIMITS),
        UA_NODEID_NUMERIC(0, UA_NS0ID_HASPROPERTY),
        UA_QUALIFIEDNAME(0, const_cast<char*>("MaxNodesPerHistoryReadData")),
        UA_NODEID_NUMERIC(0, UA_NS0ID_PROPERTYTYPE), attr, nullptr, nullptr);
}

// Set by the signal handler, read by the main loop and by the logger; a volatile sig_atomic_t is
// the kind of variable a handler may write.
volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

// The library's stdout logger behind a level that can change: the warnings
// that the configuration itself raises (anonymous access, no encryption) are
// the simulator's deliberate choices and stay out of the default output, and
// so does the warning about the wait that a stop signal interrupts.
UA_LogLevel g_log_level = UA_LOGLEVEL_WARNING;

void filtered_log(void*, UA_LogLevel level, UA_LogCategory category, const char* msg, va_list args) {
    // Once a stop is requested, the level becomes at least error, so warnings raised during
    // shutdown stay hidden.
    const UA_LogLevel min_level = g_stop ? std::max(g_log_level, UA_LOGLEVEL_ERROR) : g_log_level;
    // Plain-text passwords without --security are what the user asked for;
    // the warning about them on every login is left to the verbose levels.
    if (level == UA_LOGLEVEL_WARNING && min_level == UA_LOGLEVEL_WARNING &&
        std::strstr(msg, "unencrypted UserToken") != nullptr) {
        return;
    }
    if (level >= min_level) {
        UA_Log_Stdout_.log(UA_Log_Stdout_.context, level, category, msg, args);
    }
}

// No context and no clear function: the logger is static and owns nothing.
UA_Logger g_logger = {filtered_log, nullptr, nullptr};

// --- command line -----------------------------------------------------------

[[noreturn]] void usage_error(const std::string& message) {
    // Bad options end with a message on stderr and exit status 2.
    std::fprintf(stderr, "virtual-ph-server: %s\n(see virtual-ph-server --help)\n", message.c_str());
    std::exit(2);
}

// The whole text must be one finite number: "7.0x", an empty text, "inf", "nan" and "1e400", which
// overflows and sets errno, are all refused.
double parse_double(const std::string& option, const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(value)) {
        usage_error(option + " expects a number, got '" + text + "'");
    }
    return value;
}

// strtoull would accept "-1" and wrap it to the largest value, hence the check for a leading
// minus; the result must also not exceed max, so "65536" for a port is refused.
unsigned long long parse_unsigned(const std::string& option, const std::string& text, unsigned long long max) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || value > max) {
        usage_error(option + " expects a whole number up to " + std::to_string(max) + ", got '" + text + "'");
    }
    return value;
}

Options parse_options(int argc, char** argv) {
    Options options;
    // Options take their value as "--opt value" or "--opt=value". Checks that involve several
    // options come after the loop, so their order on the command line does not matter.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        // Only arguments starting with "--" are split, and at the first '=': "--user=op:a=b" gives
        // the value "op:a=b".
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            has_value = true;
        }
        // Uses the "=" value if there is one, otherwise consumes the next argument and advances i
        // past it.
        auto take_value = [&]() -> std::string {
            if (has_value) {
                return value;
            }
            if (i + 1 >= argc) {
                usage_error(arg + " expects a value");
            }
            return argv[++i];
        };
        // Flags refuse a value such as "--security=1".
        auto no_value = [&]() {
            if (has_value) {
                usage_error(arg + " takes no value");
            }
        };
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "-v" || arg == "--verbose") {
            no_value();
            options.log_level = UA_LOGLEVEL_INFO;
        } else if (arg == "--host") {
            options.host = take_value();
            if (options.host.empty()) {
                usage_error("--host expects an address");
            }
        } else if (arg == "--port") {
            const auto port = parse_unsigned(arg, take_value(), 65535);
            if (port == 0) {
                usage_error("--port expects a port from 1 to 65535");
            }
            options.port = static_cast<UA_UInt16>(port);
        } else if (arg == "--set-point") {
            options.set_point = parse_double(arg, take_value());
        } else if (arg == "--ph") {
            options.pinned_ph = parse_double(arg, take_value());
            if (*options.pinned_ph < 0.0 || *options.pinned_ph > 14.0) {
                usage_error("--ph expects a pH from 0 to 14");
            }
        } else if (arg == "--temperature") {
            options.pinned_temperature = parse_double(arg, take_value());
            if (*options.pinned_temperature < -100.0 || *options.pinned_temperature > 200.0) {
                usage_error("--temperature expects degrees Celsius from -100 to 200");
            }
        } else if (arg == "--seed") {
            options.seed = parse_unsigned(arg, take_value(), UINT64_MAX);
        } else if (arg == "--interval") {
            options.interval_ms = parse_double(arg, take_value());
            if (options.interval_ms < 10.0) {
                usage_error("--interval expects at least 10 milliseconds");
            }
        } else if (arg == "--bulk") {
            options.bulk = static_cast<std::size_t>(parse_unsigned(arg, take_value(), kMaxBulk));
        } else if (arg == "--meters") {
            options.meters = static_cast<std::size_t>(parse_unsigned(arg, take_value(), kMaxMeters));
            if (options.meters == 0) {
                usage_error("--meters expects a number of meters from 1 to " + std::to_string(kMaxMeters));
            }
        } else if (arg == "--history") {
            options.history_s = parse_double(arg, take_value());
            if (*options.history_s <= 0.0 || *options.history_s > kMaxHistorySeconds) {
                usage_error("--history expects seconds above 0, up to 86400");
            }
        } else if (arg == "--namespace-padding") {
            options.namespace_padding = static_cast<UA_UInt16>(parse_unsigned(arg, take_value(), kMaxNamespacePadding));
        } else if (arg == "--alarm-high" || arg == "--alarm-low") {
            const double limit = parse_double(arg, take_value());
            if (limit < 0.0 || limit > 14.0) {
                usage_error(arg + " expects a pH from 0 to 14");
            }
            (arg == "--alarm-high" ? options.alarm_high : options.alarm_low) = limit;
        } else if (arg == "--alarm-every") {
            options.alarm_every_ms = parse_double(arg, take_value());
            if (*options.alarm_every_ms < 0.1 || *options.alarm_every_ms > 3600000.0) {
                usage_error("--alarm-every expects milliseconds from 0.1 to 3600000");
            }
        } else if (arg == "--max-nodes-per-read" || arg == "--max-nodes-per-browse" ||
                   arg == "--max-monitored-items-per-call" || arg == "--max-nodes-per-history-read" ||
                   arg == "--max-references-per-node") {
            // Each operation limit accepts any UInt32, 0 keeping no limit.
            const auto limit = static_cast<UA_UInt32>(parse_unsigned(arg, take_value(), UINT32_MAX));
            (arg == "--max-nodes-per-read"             ? options.max_nodes_per_read
             : arg == "--max-nodes-per-browse"         ? options.max_nodes_per_browse
             : arg == "--max-monitored-items-per-call" ? options.max_monitored_items_per_call
             : arg == "--max-nodes-per-history-read"   ? options.max_nodes_per_history_read
                                                       : options.max_references_per_node) = limit;
        } else if (arg == "--security") {
            no_value();
            options.security = true;
        } else if (arg == "--certificate" || arg == "--private-key" || arg == "--write-certificate") {
            std::string path = take_value();
            if (path.empty()) {
                usage_error(arg + " expects a file name");
            }
            (arg == "--certificate"   ? options.certificate_path
             : arg == "--private-key" ? options.private_key_path
                                      : options.write_certificate_path) = std::move(path);
            // Any certificate option implies security.
            options.security = true;
        } else if (arg == "--user") {
            const std::string login = take_value();
            const auto colon = login.find(':');
            // The name must not be empty, while the password may be: "op:" is a login with an
            // empty password.
            if (colon == std::string::npos || colon == 0) {
                usage_error("--user expects NAME:PASSWORD, got '" + login + "'");
            }
            options.users.emplace_back(login.substr(0, colon), login.substr(colon + 1));
        } else if (arg == "--allow-anonymous") {
            no_value();
            options.allow_anonymous = true;
        } else if (arg == "--allow-insecure") {
            no_value();
            options.allow_insecure = true;
        } else if (arg == "--log-level") {
            const std::string level = take_value();
            if (level == "error") {
                options.log_level = UA_LOGLEVEL_ERROR;
            } else if (level == "warning") {
                options.log_level = UA_LOGLEVEL_WARNING;
            } else if (level == "info") {
                options.log_level = UA_LOGLEVEL_INFO;
            } else if (level == "debug") {
                options.log_level = UA_LOGLEVEL_DEBUG;
            } else {
                usage_error("--log-level expects error, warning, info or debug, got '" + level + "'");
            }
        } else {
            usage_error("unknown option '" + arg + "'");
        }
    }
    // The set point is checked after the loop; its default of 7.0 passes.
    if (options.set_point < 0.0 || options.set_point > 14.0) {
        usage_error("--set-point expects a pH from 0 to 14");
    }
    if (options.alarm_high && options.alarm_low && *options.alarm_low >= *options.alarm_high) {
        usage_error("--alarm-low must be below --alarm-high");
    }
    // A certificate needs its key and a key needs its certificate; neither alone is accepted.
    if (options.certificate_path.empty() != options.private_key_path.empty()) {
        usage_error("--certificate and --private-key go together");
    }
    return options;
}

// --- running ----------------------------------------------------------------

// No SA_RESTART: the signal interrupts the event loop's wait, so the server
// stops at once instead of at its next timer.
void install_signal_handlers() {
    // The memset leaves sa_flags at 0, which keeps SA_RESTART off.
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

std::string endpoint_url(const Options& options) {
    // A literal IPv6 address goes in brackets in a URL.
    const bool ipv6 = options.host.find(':') != std::string::npos && options.host.front() != '[';
    const std::string host = ipv6 ? "[" + options.host + "]" : options.host;
    return "opc.tcp://" + host + ":" + std::to_string(options.port) + "/VirtualPhServer";
}

// The server's certificate and key, owned here until the configuration has
// copied them into its security policies.
struct Credentials {
    // The bytes as read from file, DER or PEM, or the DER made by make_certificate; empty without
    // security.
    UA_ByteString certificate = UA_BYTESTRING_NULL;
    UA_ByteString private_key = UA_BYTESTRING_NULL;
    Credentials() = default;
    // Copies are deleted because two owners would free the same buffers twice.
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
    ~Credentials() {
        UA_ByteString_clear(&certificate);
        UA_ByteString_clear(&private_key);
    }
};

bool read_file(const std::string& path, UA_ByteString& out) {
    // Reads the whole file into a buffer allocated for out, freeing whatever out held first.
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end sets eof, the normal end of a read; a failure without eof, such as a file
    // that cannot be opened, returns false.
    if (!in.good() && !in.eof()) {
        return false;
    }
    // An empty file counts as unreadable.
    if (bytes.empty()) {
        return false;
    }
    UA_ByteString_clear(&out);
    if (UA_ByteString_allocBuffer(&out, bytes.size()) != UA_STATUSCODE_GOOD) {
        return false;
    }
    std::memcpy(out.data, bytes.data(), bytes.size());
    return true;
}

// A self-signed certificate whose URI is the server's application URI, as
// clients that check it expect, valid for the loopback names.
UA_StatusCode make_certificate(Credentials& credentials) {
    // Three subject entries and three alternative names go to the library, which returns a new
    // private key and a DER certificate into credentials.
    UA_String subject[] = {UA_STRING(const_cast<char*>("C=DE")), UA_STRING(const_cast<char*>("O=norvane")),
                           UA_STRING(const_cast<char*>("CN=VirtualPhServer@localhost"))};
    // NUL-terminated texts: the library reads the values with strlen. The IP
    // entry goes last, as the library keeps its parsed form only until the
    // next entry.
    const std::string uri = std::string("URI:") + kApplicationUri;
    UA_String alt_names[] = {UA_STRING(const_cast<char*>(uri.c_str())), UA_STRING(const_cast<char*>("DNS:localhost")),
                             UA_STRING(const_cast<char*>("IP:127.0.0.1"))};
    UA_UInt16 key_bits = 2048;
    // Valid for 3650 days, about ten years.
    UA_UInt16 days = 3650;
    UA_KeyValuePair pairs[2];
    pairs[0].key = UA_QUALIFIEDNAME(0, const_cast<char*>("key-size-bits"));
    UA_Variant_setScalar(&pairs[0].value, &key_bits, &UA_TYPES[UA_TYPES_UINT16]);
    pairs[1].key = UA_QUALIFIEDNAME(0, const_cast<char*>("expires-in-days"));
    UA_Variant_setScalar(&pairs[1].value, &days, &UA_TYPES[UA_TYPES_UINT16]);
    UA_KeyValueMap params = {2, pairs};
    return UA_CreateCertificate(&g_logger, subject, 3, alt_names, 3, UA_CERTIFICATEFORMAT_DER, &params,
                                &credentials.private_key, &credentials.certificate);
}

// Writes the certificate as the security policies hold it: DER, whatever
// form it was given in.
bool write_certificate(const UA_ServerConfig& config, const std::string& path) {
    // The first security policy that holds a certificate is written out; without one nothing is
    // written and the call reports failure.
    for (std::size_t i = 0; i < config.securityPoliciesSize; ++i) {
        const UA_ByteString& der = config.securityPolicies[i].localCertificate;
        if (der.length == 0) {
            continue;
        }
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(der.data), static_cast<std::streamsize>(der.length));
        out.close();
        // good() after close also catches a failed write or flush.
        return out.good();
    }
    return false;
}

// Keeps only the login kinds the options ask for: the default access control
// also offers certificate logins, which this simulator does not check.
UA_StatusCode configure_logins(UA_ServerConfig& config, const Options& options) {
    // The logins only point at the strings in options, which stays alive in main.
    std::vector<UA_UsernamePasswordLogin> logins;
    for (const auto& [name, password] : options.users) {
        logins.push_back({UA_STRING(const_cast<char*>(name.c_str())), UA_STRING(const_cast<char*>(password.c_str()))});
    }
    // Anonymous logins stay on without users and are otherwise allowed only with
    // --allow-anonymous.
    const bool anonymous = options.users.empty() || options.allow_anonymous;
    // One set of token policies; the server fills in each endpoint's own.
    UA_ByteString none_uri = UA_STRING(const_cast<char*>("http://opcfoundation.org/UA/SecurityPolicy#None"));
    UA_StatusCode status = UA_AccessControl_default(&config, anonymous, &none_uri, logins.size(), logins.data());
    if (status != UA_STATUSCODE_GOOD) {
        return status;
    }
    UA_AccessControl& access = config.accessControl;
    std::size_t kept = 0;
    // Moves the anonymous and username policies to the front in their order and clears the rest,
    // so [anonymous, username, certificate] keeps two. Swapping puts each removed policy into the
    // tail, where it is cleared once, so nothing leaks or is freed twice.
    for (std::size_t i = 0; i < access.userTokenPoliciesSize; ++i) {
        const UA_UserTokenType type = access.userTokenPolicies[i].tokenType;
        if (type == UA_USERTOKENTYPE_ANONYMOUS || type == UA_USERTOKENTYPE_USERNAME) {
            std::swap(access.userTokenPolicies[kept++], access.userTokenPolicies[i]);
        }
    }
    for (std::size_t i = kept; i < access.userTokenPoliciesSize; ++i) {
        UA_clear(&access.userTokenPolicies[i], &UA_TYPES[UA_TYPES_USERTOKENPOLICY]);
    }
    access.userTokenPoliciesSize = kept;
    // Without encrypting policies the library would drop the username logins
    // from the endpoint rather than send the password in the clear.
    config.allowNonePolicyPassword = !options.security;
    return UA_STATUSCODE_GOOD;
}

UA_StatusCode add_secure_policies(UA_ServerConfig& config, const Credentials& credentials) {
    using AddPolicy = UA_StatusCode (*)(UA_ServerConfig*, const UA_ByteString*, const UA_ByteString*);
    // The three policies are added after None, in this order.
    const AddPolicy policies[] = {UA_ServerConfig_addSecurityPolicyBasic256Sha256,
                                  UA_ServerConfig_addSecurityPolicyAes128Sha256RsaOaep,
                                  UA_ServerConfig_addSecurityPolicyAes256Sha256RsaPss};
    for (AddPolicy add : policies) {
        const UA_StatusCode status = add(&config, &credentials.certificate, &credentials.private_key);
        if (status != UA_STATUSCODE_GOOD) {
            return status;
        }
    }
    // Endpoints for every policy but None, which setMinimal gave one already.
    for (std::size_t i = 1; i < config.securityPoliciesSize; ++i) {
        for (UA_MessageSecurityMode mode : {UA_MESSAGESECURITYMODE_SIGN, UA_MESSAGESECURITYMODE_SIGNANDENCRYPT}) {
            const UA_StatusCode status =
                UA_ServerConfig_addEndpoint(&config, config.securityPolicies[i].policyUri, mode);
            if (status != UA_STATUSCODE_GOOD) {
                return status;
            }
        }
    }
    return UA_STATUSCODE_GOOD;
}

// The endpoints, logins and limits the options ask for, at the given URL.
UA_StatusCode configure(UA_ServerConfig& config, const Options& options, const std::string& url,
                        const Credentials& credentials) {
    // The certificate goes to setMinimal only with security; without it the server has just the
    // None policy.
    const UA_ByteString* certificate = options.security ? &credentials.certificate : nullptr;
    UA_StatusCode status = UA_ServerConfig_setMinimal(&config, options.port, certificate);
    if (status == UA_STATUSCODE_GOOD && options.security) {
        status = add_secure_policies(config, credentials);
        // Sessions without security would defeat the point of asking for it.
        config.securityPolicyNoneDiscoveryOnly = !options.allow_insecure;
    }
    if (status == UA_STATUSCODE_GOOD) {
        status = configure_logins(config, options);
    }
    if (status != UA_STATUSCODE_GOOD) {
        return status;
    }
    UA_String_clear(&config.applicationDescription.applicationUri);
    config.applicationDescription.applicationUri = UA_STRING_ALLOC(kApplicationUri);

    // The library's address reuse also sets SO_REUSEPORT, which lets a second
    // server listen on a live port and take part of its connections; the
    // start checks the port itself first (port_is_listened_on).
    config.tcpReuseAddr = true;

    // In open62541 1.4 a monitored item with a sampling interval gets a timer
    // of its own beside the update timer, and two timers of one period alias:
    // a late turn of the event loop makes a sample see two updates or none.
    // A sampling interval of 0 samples on every write instead, so every
    // update reaches every subscriber exactly once; hence the limit of 0.
    config.samplingIntervalLimits = UA_DurationRange{0.0, 0.0};
    // Publishing from 10 ms to an hour, queues from 1 to 10000 entries.
    config.publishingIntervalLimits = UA_DurationRange{10.0, 3600.0 * 1000.0};
    config.queueSizeLimits = UA_UInt32Range{1, 10000};
    // At 10 ms publishing, a client hears a keep-alive at least once a second.
    // Sessions and subscriptions last as long as clients ask, up to an hour,
    // so that a client can resume both after a long outage.
    config.maxSessionTimeout = 3600.0 * 1000.0;
    // Lifetime counts from 3 to 360000 and keep-alive counts from 1 to 100, with the bounds
    // included.
    config.lifeTimeCountLimits = UA_UInt32Range{3, 360000};
    config.keepAliveCountLimits = UA_UInt32Range{1, 100};

    // 0 keeps no limit.
    config.maxNodesPerRead = options.max_nodes_per_read;
    config.maxNodesPerBrowse = options.max_nodes_per_browse;
    config.maxMonitoredItemsPerCall = options.max_monitored_items_per_call;

    // Listen on the chosen address only, and advertise the URL with its path,
    // which clients compare with the one they connected to.
    UA_Array_delete(config.serverUrls, config.serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
    config.serverUrls = UA_String_new();
    config.serverUrlsSize = 1;
    *config.serverUrls = UA_String_fromChars(url.c_str());
    // Each endpoint, secure ones included, advertises the same full URL.
    for (std::size_t i = 0; i < config.endpointsSize; ++i) {
        UA_EndpointDescription& endpoint = config.endpoints[i];
        UA_String_clear(&endpoint.endpointUrl);
        endpoint.endpointUrl = UA_String_fromChars(url.c_str());
        // Filled in again from the access control when the server starts.
        UA_Array_delete(endpoint.userIdentityTokens, endpoint.userIdentityTokensSize,
                        &UA_TYPES[UA_TYPES_USERTOKENPOLICY]);
        endpoint.userIdentityTokens = nullptr;
        endpoint.userIdentityTokensSize = 0;
    }
    // Discovery returns the same URL, so a client that follows it reaches this endpoint.
    UA_ApplicationDescription& app = config.applicationDescription;
    UA_Array_delete(app.discoveryUrls, app.discoveryUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
    app.discoveryUrls = UA_String_new();
    app.discoveryUrlsSize = 1;
    *app.discoveryUrls = UA_String_fromChars(url.c_str());
    // The default application name is replaced by an allocated one, the old one freed first.
    UA_LocalizedText_clear(&config.applicationDescription.applicationName);
    config.applicationDescription.applicationName = UA_LOCALIZEDTEXT_ALLOC("en-US", "VirtualPhServer");
    return UA_STATUSCODE_GOOD;
}

// True when a socket listens on host:port. A bind with SO_REUSEADDR alone
// fails on Linux only for a listening socket, not for the closed connections
// a stopped server leaves in TIME_WAIT: exactly the restart that has to work
// at once and the second server that has to fail.
bool port_is_listened_on(const std::string& host, UA_UInt16 port) {
    // Resolves the host as for a listening socket and tries to bind each address it yields,
    // stopping at the first that is busy. A name that does not resolve counts as not busy, so the
    // server's own start reports it.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) {
        return false;  // the library reports the bad address
    }
    bool busy = false;
    for (addrinfo* ai = found; ai != nullptr && !busy; ai = ai->ai_next) {
        const int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd < 0) {
            continue;
        }
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (ai->ai_family == AF_INET6) {
            // With IPV6_V6ONLY the IPv6 bind tests only the IPv6 address, so a listener on the
            // IPv4 address alone does not make it look taken.
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        }
        // Only EADDRINUSE counts as busy; any other bind error, such as no permission for a low
        // port, leaves the decision to the server's start.
        busy = bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno == EADDRINUSE;
        close(fd);
    }
    freeaddrinfo(found);
    return busy;
}

}  // namespace

int main(int argc, char** argv) {
    // Options are parsed first, so a bad option exits with 2 before anything else happens.
    const Options options = parse_options(argc, argv);
    // Signals before the server exists: a stop request that arrives while it
    // starts is then seen by the loop below rather than killing the process.
    install_signal_handlers();
    const std::string url = endpoint_url(options);

    // Before anything slow (a new key takes a moment): a live port fails at once.
    if (port_is_listened_on(options.host, options.port)) {
        std::fprintf(stderr, "virtual-ph-server: could not start on %s: the port is in use\n", url.c_str());
        return 1;
    }

    // Set before the rest of the configuration, which hands the logger on to
    // the event loop and the network layer.
    g_log_level = std::max(options.log_level, UA_LOGLEVEL_ERROR);
    Credentials credentials;
    if (!options.certificate_path.empty()) {
        // Path and destination in pairs, so certificate and key share one read and one error
        // message.
        for (const auto& [path, target] : {std::pair{&options.certificate_path, &credentials.certificate},
                                           std::pair{&options.private_key_path, &credentials.private_key}}) {
            if (!read_file(*path, *target)) {
                std::fprintf(stderr, "virtual-ph-server: cannot read %s\n", path->c_str());
                return 1;
            }
        }
    } else if (options.security) {
        const UA_StatusCode made = make_certificate(credentials);
        if (made != UA_STATUSCODE_GOOD) {
            std::fprintf(stderr, "virtual-ph-server: could not make a certificate: %s\n", UA_StatusCode_name(made));
            return 1;
        }
    }

    UA_ServerConfig config;
    // The config starts zeroed, with the filtering logger set before configure fills in the rest.
    std::memset(&config, 0, sizeof config);
    config.logging = &g_logger;
    UA_StatusCode status = configure(config, options, url, credentials);
    // Outlives the server, which calls into it until deleted.
    std::optional<virtual_ph::History> history;
    if (status == UA_STATUSCODE_GOOD && options.history_s) {
        // The namespace index is given as padding + 2, the same value that add_namespaces checks
        // later.
        history.emplace(static_cast<UA_UInt16>(options.namespace_padding + 2), *options.history_s,
                        options.max_nodes_per_history_read);
        config.historyDatabase = history->database();
    }
    if (status != UA_STATUSCODE_GOOD) {
        std::fprintf(stderr, "virtual-ph-server: configuration failed: %s\n", UA_StatusCode_name(status));
        // Frees what configure had allocated, as no server exists yet to take the config.
        UA_ServerConfig_clean(&config);
        return 1;
    }
    if (!options.write_certificate_path.empty() && !write_certificate(config, options.write_certificate_path)) {
        std::fprintf(stderr, "virtual-ph-server: cannot write %s\n", options.write_certificate_path.c_str());
        UA_ServerConfig_clean(&config);
        return 1;
    }
    // The chosen level applies from here on, including level debug.
    g_log_level = options.log_level;

    Server s;
    s.server = UA_Server_newWithConfig(&config);
    if (s.server == nullptr) {
        std::fprintf(stderr, "virtual-ph-server: could not create the server\n");
        return 1;
    }
    // Only now: the server browses its own address space as it builds it,
    // and fails to with a small limit of references.
    UA_Server_getConfig(s.server)->maxReferencesPerNode = options.max_references_per_node;
    // Used as the time step of every advance.
    s.interval_s = options.interval_ms / 1000.0;
    s.alarm_high = options.alarm_high;
    s.alarm_low = options.alarm_low;
    // Without --seed a fresh random seed is drawn, so such a run cannot be repeated; random_device
    // yields an unsigned int, smaller than the 64 bits --seed accepts.
    const std::uint64_t seed = options.seed ? *options.seed : std::random_device{}();
    s.meters.resize(options.meters);
    for (std::size_t k = 0; k < options.meters; ++k) {
        PlantMeter& pm = s.meters[k];
        // The first meter draws what the single meter always drew from a
        // seed; each further one a sequence of its own.
        if (k == 0) {
            pm.meter.rng.seed(seed);
        } else {
            // The seed's low and high 32 bits together with k feed a seed_seq, giving each further
            // meter a sequence apart from the first meter's direct seeding.
            std::seed_seq sequence{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                                   static_cast<std::uint32_t>(k)};
            pm.meter.rng.seed(sequence);
        }
        pm.meter.set_point = options.set_point;
        pm.meter.pinned_ph = options.pinned_ph;
        pm.meter.pinned_temperature = options.pinned_temperature;
        char name[32];
        // %02zu gives Meter01 to Meter99, then Meter100 to Meter1000 with more digits.
        std::snprintf(name, sizeof name, "Meter%02zu", k + 1);
        pm.name = name;
        pm.object = "Line1." + pm.name;
        pm.ph = pm.object + ".pH";
        pm.temperature = pm.object + ".temperature";
        pm.sequence = pm.object + ".sequence";
    }
    // A null pointer tells the node builders that there is no history.
    virtual_ph::History* kept = history ? &*history : nullptr;

    // The namespaces come first, since g_ns must be set before any node id is built.
    status = add_namespaces(s.server, options.namespace_padding);
    if (status == UA_STATUSCODE_GOOD) {
        status = add_meter_nodes(s.server, kept);
    }
    if (status == UA_STATUSCODE_GOOD) {
        status = add_plant_nodes(s.server, s.meters, kept);
    }
    if (status == UA_STATUSCODE_GOOD) {
        status = add_bulk_nodes(s.server, options.bulk, kept);
    }
    if (status == UA_STATUSCODE_GOOD) {
        status = declare_history_read_limit(s.server, options.max_nodes_per_history_read);
    }
    if (status == UA_STATUSCODE_GOOD) {
        // A first reading before any client can connect.
        for (PlantMeter& pm : s.meters) {
            advance(pm.meter, s.interval_s);
        }
        publish(s, UA_DateTime_now());
        // on_tick then runs every interval_ms with s as its data.
        status = UA_Server_addRepeatedCallback(s.server, on_tick, &s, options.interval_ms, nullptr);
    }
    if (status == UA_STATUSCODE_GOOD && options.alarm_every_ms) {
        s.alarm_every_ms = *options.alarm_every_ms;
        s.alarm_every_since = UA_DateTime_now();
        // The timer runs every 1 to 100 ms, whatever the period; the callback counts the due
        // events itself. With --alarm-every 1000 it ticks every 100 ms and raises an event on
        // every tenth tick, and with 0.5 it ticks every millisecond and raises about two per tick.
        status = UA_Server_addRepeatedCallback(s.server, on_alarm_tick, &s, std::clamp(s.alarm_every_ms, 1.0, 100.0),
                                               nullptr);
    }
    if (status == UA_STATUSCODE_GOOD) {
        status = UA_Server_run_startup(s.server);
    }
    if (status != UA_STATUSCODE_GOOD) {
        std::fprintf(stderr, "virtual-ph-server: could not start on %s: %s\n", url.c_str(), UA_StatusCode_name(status));
        UA_Server_delete(s.server);
        return 1;
    }

    // Flushed at once, as a reader waiting on a pipe would otherwise not see it until the buffer
    // fills.
    std::puts("ready");
    std::fflush(stdout);
    while (!g_stop) {
        // Waits for the next timer or network event; a stop signal interrupts the wait, so g_stop
        // is checked at once.
        UA_Server_run_iterate(s.server, true);
    }
    // The server is shut down and deleted before main returns, before history, which it calls
    // into, is destroyed.
    UA_Server_run_shutdown(s.server);
    UA_Server_delete(s.server);
    return 0;
}
