// The simulator's history of its variables: every value written to a
// historizing variable, kept in memory for a while and served to HistoryRead
// (raw reads).
#pragma once

#include <open62541/plugin/historydatabase.h>
#include <open62541/server.h>

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace virtual_ph {

class History {
  public:
    // keep_s: how long a value is kept (the newest value of a variable is
    // kept however old, so a read always finds the value in force);
    // max_nodes: the most nodes one HistoryRead may name, 0 for no limit.
    History(UA_UInt16 ns, double keep_s, UA_UInt32 max_nodes);
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // A variable of the simulator's namespace whose writes are kept.
    void add_historized(const std::string& id);
    // A variable of the simulator's namespace that keeps no history, so that
    // a read of it says so rather than that the node is unknown.
    void add_plain(const std::string& id);

    // The database the server configuration takes; this object must outlive
    // the server.
    UA_HistoryDatabase database();

    // The most values one node returns per request, whatever it asks for.
    static constexpr std::size_t kMaxValuesPerResponse = 100000;

  private:
    struct Sample {
        UA_DateTime time;
        double number;      // the value, for the numeric scalar types
        UA_Variant* other;  // any other value (owned), else null
        UA_StatusCode status;
    };
    struct Series {
        const UA_DataType* type = nullptr;  // of `number`
        std::deque<Sample> samples;         // by time, oldest first
    };

    static void set_value(UA_Server*, void* context, const UA_NodeId*, void*, const UA_NodeId* node_id,
                          UA_Boolean historizing, const UA_DataValue* value);
    static void read_raw(UA_Server*, void* context, const UA_NodeId*, void*, const UA_RequestHeader*,
                         const UA_ReadRawModifiedDetails* details, UA_TimestampsToReturn timestamps, UA_Boolean release,
                         std::size_t count, const UA_HistoryReadValueId* nodes, UA_HistoryReadResponse* response,
                         UA_HistoryData* const* const data);

    Series* find(const UA_NodeId& id);
    void record(Series& series, const UA_DataValue& value);
    UA_StatusCode read_node(Series& series, const UA_ReadRawModifiedDetails& details, UA_TimestampsToReturn timestamps,
                            const UA_ByteString& continuation, UA_HistoryData& out, UA_ByteString& next) const;

    UA_UInt16 ns_;
    UA_DateTime keep_;
    UA_UInt32 max_nodes_;
    std::unordered_map<std::string, Series> series_;
    std::unordered_set<std::string> plain_;
};

}  // namespace virtual_ph
