// Readings of the live ops: a node's value, quality and timestamps as plain
// values (made without the interpreter lock), and as the payload's dicts.
#pragma once

#include <open62541/types.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvane::live {

struct NodeSpec {
    std::string name;     // the key of its reading
    std::string id_text;  // as the caller wrote it
};

struct Reading {
    bool has_number = false;
    double value = 0.0;
    std::uint32_t status = 0;
    std::optional<double> source_time;
    std::optional<double> server_time;
};

Reading to_reading(const UA_DataValue& value);
Reading status_reading(UA_StatusCode status);
// Good, or Uncertain when accepted, and a number.
bool usable(const Reading& reading, bool accept_uncertain);
// {"value", "status", "statusName", "sourceTimestamp", "serverTimestamp"},
// after node when given (the subscription's samples name their node first).
pybind11::dict reading_dict(const Reading& reading, const std::string* node = nullptr);
pybind11::list float_list(const std::vector<double>& values);

// The nodes' ids, parsed in order and freed with this; a text that does not
// parse has no id and reads as BadNodeIdInvalid.
class NodeIds {
  public:
    explicit NodeIds(const std::vector<NodeSpec>& nodes);
    ~NodeIds();
    NodeIds(const NodeIds&) = delete;
    NodeIds& operator=(const NodeIds&) = delete;
    std::size_t size() const { return ids_.size(); }
    const std::optional<UA_NodeId>& operator[](std::size_t i) const { return ids_[i]; }

  private:
    std::vector<std::optional<UA_NodeId>> ids_;
};

}  // namespace norvane::live
