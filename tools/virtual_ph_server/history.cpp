#include "history.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace virtual_ph {

namespace {

// A continuation point holds where the read stopped rather than an index
// into the stored values: values keep arriving at one end and leaving at the
// other between two requests, and a time survives both. It needs no state on
// the server, so there is nothing to release and nothing to run out of.
constexpr char kMagic[4] = {'v', 'p', 'h', '1'};
constexpr std::size_t kContinuationSize = sizeof kMagic + 1 + 8 + 4;

enum class Phase : std::uint8_t {
    start = 0,   // nothing returned yet: the start bound comes first
    values = 1,  // returning the values of the interval
    end = 2,     // the values are all out; the end bound is left
    done = 3,
};

struct Cursor {
    Phase phase = Phase::start;
    UA_DateTime time = 0;    // the values go on at this time ...
    std::uint32_t skip = 0;  // ... after this many values of exactly that time
};

UA_ByteString encode(const Cursor& cursor) {
    UA_ByteString out;
    if (UA_ByteString_allocBuffer(&out, kContinuationSize) != UA_STATUSCODE_GOOD) {
        return UA_BYTESTRING_NULL;
    }
    std::uint8_t* p = out.data;
    std::memcpy(p, kMagic, sizeof kMagic);
    p += sizeof kMagic;
    *p++ = static_cast<std::uint8_t>(cursor.phase);
    std::memcpy(p, &cursor.time, 8);
    std::memcpy(p + 8, &cursor.skip, 4);
    return out;
}

std::optional<Cursor> decode(const UA_ByteString& bytes) {
    if (bytes.length != kContinuationSize || std::memcmp(bytes.data, kMagic, sizeof kMagic) != 0) {
        return std::nullopt;
    }
    Cursor cursor;
    const std::uint8_t phase = bytes.data[sizeof kMagic];
    if (phase != static_cast<std::uint8_t>(Phase::values) && phase != static_cast<std::uint8_t>(Phase::end)) {
        return std::nullopt;
    }
    cursor.phase = static_cast<Phase>(phase);
    std::memcpy(&cursor.time, bytes.data + sizeof kMagic + 1, 8);
    std::memcpy(&cursor.skip, bytes.data + sizeof kMagic + 9, 4);
    return cursor;
}

// UA_Variant_delete takes no null.
void drop(UA_Variant* other) {
    if (other != nullptr) {
        UA_Variant_delete(other);
    }
}

// DateTime 0 (the type's minimum) is how a request leaves a time open.
bool specified(UA_DateTime t) { return t > 0; }

void stamp(UA_DataValue& out, UA_DateTime time, UA_TimestampsToReturn timestamps) {
    if (timestamps == UA_TIMESTAMPSTORETURN_SOURCE || timestamps == UA_TIMESTAMPSTORETURN_BOTH) {
        out.sourceTimestamp = time;
        out.hasSourceTimestamp = true;
    }
    // A simulated measurement reaches the server the moment it is taken.
    if (timestamps == UA_TIMESTAMPSTORETURN_SERVER || timestamps == UA_TIMESTAMPSTORETURN_BOTH) {
        out.serverTimestamp = time;
        out.hasServerTimestamp = true;
    }
}

}  // namespace

History::History(UA_UInt16 ns, double keep_s, UA_UInt32 max_nodes)
    : ns_(ns), keep_(static_cast<UA_DateTime>(keep_s * UA_DATETIME_SEC)), max_nodes_(max_nodes) {}

History::~History() {
    for (auto& [id, series] : series_) {
        for (Sample& sample : series.samples) {
            drop(sample.other);
        }
    }
}

void History::add_historized(const std::string& id) { series_[id]; }

void History::add_plain(const std::string& id) { plain_.insert(id); }

UA_HistoryDatabase History::database() {
    UA_HistoryDatabase db;
    std::memset(&db, 0, sizeof db);
    db.context = this;
    db.setValue = set_value;
    db.readRaw = read_raw;
    return db;
}

History::Series* History::find(const UA_NodeId& id) {
    if (id.namespaceIndex != ns_ || id.identifierType != UA_NODEIDTYPE_STRING) {
        return nullptr;
    }
    const auto it = series_.find(
        std::string(reinterpret_cast<const char*>(id.identifier.string.data), id.identifier.string.length));
    return it == series_.end() ? nullptr : &it->second;
}

void History::set_value(UA_Server*, void* context, const UA_NodeId*, void*, const UA_NodeId* node_id,
                        UA_Boolean historizing, const UA_DataValue* value) {
    History& self = *static_cast<History*>(context);
    if (!historizing) {
        return;
    }
    if (Series* series = self.find(*node_id)) {
        self.record(*series, *value);
    }
}

void History::record(Series& series, const UA_DataValue& value) {
    const UA_DateTime now = UA_DateTime_now();
    Sample sample{value.hasSourceTimestamp   ? value.sourceTimestamp
                  : value.hasServerTimestamp ? value.serverTimestamp
                                             : now,
                  0.0, nullptr, value.hasStatus ? value.status : UA_STATUSCODE_GOOD};
    const UA_Variant& v = value.value;
    const UA_DataType* type = v.type;
    const bool scalar = value.hasValue && UA_Variant_isScalar(&v);
    if (scalar && type == &UA_TYPES[UA_TYPES_DOUBLE]) {
        sample.number = *static_cast<const UA_Double*>(v.data);
    } else if (scalar && type == &UA_TYPES[UA_TYPES_FLOAT]) {
        sample.number = *static_cast<const UA_Float*>(v.data);
    } else if (scalar && type == &UA_TYPES[UA_TYPES_INT32]) {
        sample.number = *static_cast<const UA_Int32*>(v.data);
    } else if (scalar && type == &UA_TYPES[UA_TYPES_UINT32]) {
        sample.number = *static_cast<const UA_UInt32*>(v.data);
    } else {
        // Arrays and texts are rare here; numbers, nearly every value, stay
        // small, which is what lets a long history fit in memory.
        type = nullptr;
        sample.other = UA_Variant_new();
        if (sample.other == nullptr) {
            return;
        }
        if (value.hasValue && UA_Variant_copy(&v, sample.other) != UA_STATUSCODE_GOOD) {
            UA_Variant_delete(sample.other);
            return;
        }
    }
    if (type != nullptr) {
        series.type = type;
    }
    auto& samples = series.samples;
    if (samples.empty() || samples.back().time <= sample.time) {
        samples.push_back(sample);
    } else {
        const auto at = std::upper_bound(samples.begin(), samples.end(), sample.time,
                                         [](UA_DateTime t, const Sample& s) { return t < s.time; });
        samples.insert(at, sample);
    }
    const UA_DateTime cutoff = now - keep_;
    while (samples.size() > 1 && samples.front().time < cutoff) {
        drop(samples.front().other);
        samples.pop_front();
    }
}

void History::read_raw(UA_Server*, void* context, const UA_NodeId*, void*, const UA_RequestHeader*,
                       const UA_ReadRawModifiedDetails* details, UA_TimestampsToReturn timestamps, UA_Boolean release,
                       std::size_t count, const UA_HistoryReadValueId* nodes, UA_HistoryReadResponse* response,
                       UA_HistoryData* const* const data) {
    History& self = *static_cast<History*>(context);
    UA_StatusCode refusal = UA_STATUSCODE_GOOD;
    if (self.max_nodes_ != 0 && count > self.max_nodes_) {
        refusal = UA_STATUSCODE_BADTOOMANYOPERATIONS;
    } else if (timestamps > UA_TIMESTAMPSTORETURN_BOTH) {
        // Neither timestamp would leave the values without their order.
        refusal = UA_STATUSCODE_BADTIMESTAMPSTORETURNINVALID;
    }
    if (refusal != UA_STATUSCODE_GOOD) {
        response->responseHeader.serviceResult = refusal;
        UA_Array_delete(response->results, response->resultsSize, &UA_TYPES[UA_TYPES_HISTORYREADRESULT]);
        response->results = nullptr;
        response->resultsSize = 0;
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        UA_HistoryReadResult& result = response->results[i];
        const UA_NodeId& id = nodes[i].nodeId;
        Series* series = self.find(id);
        if (series == nullptr) {
            const bool plain = id.namespaceIndex != self.ns_ ||
                               (id.identifierType == UA_NODEIDTYPE_STRING &&
                                self.plain_.count(std::string(reinterpret_cast<const char*>(id.identifier.string.data),
                                                              id.identifier.string.length)) != 0);
            result.statusCode = plain ? UA_STATUSCODE_BADHISTORYOPERATIONUNSUPPORTED : UA_STATUSCODE_BADNODEIDUNKNOWN;
            continue;
        }
        if (release) {
            // Continuation points hold no server state: releasing one is done.
            continue;
        }
        result.statusCode = self.read_node(*series, *details, timestamps, nodes[i].continuationPoint, *data[i],
                                           result.continuationPoint);
    }
}

UA_StatusCode History::read_node(Series& series, const UA_ReadRawModifiedDetails& details,
                                 UA_TimestampsToReturn timestamps, const UA_ByteString& continuation,
                                 UA_HistoryData& out, UA_ByteString& next) const {
    const UA_DateTime start = details.startTime;
    const UA_DateTime end = details.endTime;
    const bool has_start = specified(start);
    const bool has_end = specified(end);
    const UA_UInt32 per_node = details.numValuesPerNode;
    if ((!has_start && !has_end) || ((!has_start || !has_end) && per_node == 0)) {
        return UA_STATUSCODE_BADINVALIDTIMESTAMPARGUMENT;
    }
    Cursor cursor;
    if (continuation.length > 0) {
        const auto decoded = decode(continuation);
        if (!decoded) {
            return UA_STATUSCODE_BADCONTINUATIONPOINTINVALID;
        }
        cursor = *decoded;
    }
    const auto& samples = series.samples;
    const auto size = static_cast<std::ptrdiff_t>(samples.size());
    auto first_at_or_after = [&](UA_DateTime t) {
        return std::lower_bound(samples.begin(), samples.end(), t,
                                [](const Sample& s, UA_DateTime x) { return s.time < x; }) -
               samples.begin();
    };
    auto first_after = [&](UA_DateTime t) {
        return std::upper_bound(samples.begin(), samples.end(), t,
                                [](UA_DateTime x, const Sample& s) { return x < s.time; }) -
               samples.begin();
    };

    // Forward when the end is later or open, backward when the start is
    // later or open. The interval holds its start and not its end, so that
    // consecutive intervals meet without overlap; a start equal to the end
    // asks for the values at exactly that time.
    const bool forward = !has_start ? false : !has_end ? true : start <= end;
    const bool at_one_time = has_start && has_end && start == end;
    const bool bounds = details.returnBounds && has_start && has_end;
    // The values: index positions in reading order, `lo` included and `hi`
    // excluded going forward, `hi` included down to `lo` excluded going back.
    auto position = [&](UA_DateTime t, std::uint32_t skip) -> std::ptrdiff_t {
        return forward ? first_at_or_after(t) + skip : first_after(t) - 1 - skip;
    };
    const std::ptrdiff_t limit_forward = !has_end ? size : at_one_time ? first_after(end) : first_at_or_after(end);
    // Backward from an open start reads from the end time on, that included.
    const std::ptrdiff_t limit_backward = !has_start ? -1 : first_after(end) - 1;
    auto in_range = [&](std::ptrdiff_t k) {
        return forward ? k < limit_forward && k < size : k > limit_backward && k >= 0;
    };
    const UA_DateTime first_time = has_start ? start : end;

    // Items: an index into the samples, or a bound that is missing (its time).
    struct Item {
        std::ptrdiff_t index;
        UA_DateTime missing;
    };
    auto start_bound = [&]() -> std::optional<Item> {
        if (!bounds) {
            return std::nullopt;
        }
        const std::ptrdiff_t k = position(start, 0);
        if (k >= 0 && k < size && samples[static_cast<std::size_t>(k)].time == start) {
            return std::nullopt;  // the first value is the bound itself
        }
        const std::ptrdiff_t outside = forward ? k - 1 : k + 1;
        return outside >= 0 && outside < size ? Item{outside, 0} : Item{-1, start};
    };
    auto end_bound = [&]() -> std::optional<Item> {
        if (!bounds) {
            return std::nullopt;
        }
        const std::ptrdiff_t outside = forward ? limit_forward : limit_backward;
        return outside >= 0 && outside < size ? Item{outside, 0} : Item{-1, end};
    };

    std::size_t room = per_node == 0 ? kMaxValuesPerResponse : std::min<std::size_t>(per_node, kMaxValuesPerResponse);
    std::vector<Item> items;
    // Finds the next item and moves the cursor past it, or says there is none.
    auto take = [&]() -> std::optional<Item> {
        for (;;) {
            switch (cursor.phase) {
                case Phase::start: {
                    cursor = Cursor{Phase::values, first_time, 0};
                    if (auto bound = start_bound()) {
                        return bound;
                    }
                    break;
                }
                case Phase::values: {
                    const std::ptrdiff_t k = position(cursor.time, cursor.skip);
                    if (!in_range(k)) {
                        cursor.phase = Phase::end;
                        break;
                    }
                    const UA_DateTime t = samples[static_cast<std::size_t>(k)].time;
                    cursor.skip = t == cursor.time ? cursor.skip + 1 : 1;
                    cursor.time = t;
                    return Item{k, 0};
                }
                case Phase::end:
                    cursor.phase = Phase::done;
                    if (auto bound = end_bound()) {
                        return bound;
                    }
                    break;
                case Phase::done:
                    return std::nullopt;
            }
        }
    };
    bool more = false;
    for (;;) {
        const Cursor before = cursor;
        const auto item = take();
        if (!item) {
            break;
        }
        if (items.size() == room) {
            cursor = before;  // it goes first in the next request
            more = true;
            break;
        }
        items.push_back(*item);
    }

    out.dataValues = static_cast<UA_DataValue*>(UA_Array_new(items.size(), &UA_TYPES[UA_TYPES_DATAVALUE]));
    if (out.dataValues == nullptr && !items.empty()) {
        return UA_STATUSCODE_BADOUTOFMEMORY;
    }
    out.dataValuesSize = items.size();
    bool any_value = false;
    for (std::size_t k = 0; k < items.size(); ++k) {
        UA_DataValue& dv = out.dataValues[k];
        if (items[k].index < 0) {
            dv.status = UA_STATUSCODE_BADBOUNDNOTFOUND;
            dv.hasStatus = true;
            stamp(dv, items[k].missing, timestamps);
            continue;
        }
        any_value = true;
        const Sample& sample = samples[static_cast<std::size_t>(items[k].index)];
        if (sample.other != nullptr) {
            UA_Variant_copy(sample.other, &dv.value);
        } else {
            const UA_DataType* type = series.type;
            union {
                UA_Double d;
                UA_Float f;
                UA_Int32 i;
                UA_UInt32 u;
            } number;
            if (type == &UA_TYPES[UA_TYPES_FLOAT]) {
                number.f = static_cast<UA_Float>(sample.number);
            } else if (type == &UA_TYPES[UA_TYPES_INT32]) {
                number.i = static_cast<UA_Int32>(sample.number);
            } else if (type == &UA_TYPES[UA_TYPES_UINT32]) {
                number.u = static_cast<UA_UInt32>(sample.number);
            } else {
                type = &UA_TYPES[UA_TYPES_DOUBLE];
                number.d = sample.number;
            }
            UA_Variant_setScalarCopy(&dv.value, &number, type);
        }
        dv.hasValue = true;
        if (sample.status != UA_STATUSCODE_GOOD) {
            dv.status = sample.status;
            dv.hasStatus = true;
        }
        stamp(dv, sample.time, timestamps);
    }
    if (more) {
        next = encode(cursor);
    }
    return any_value ? UA_STATUSCODE_GOOD : UA_STATUSCODE_GOODNODATA;
}

}  // namespace virtual_ph
