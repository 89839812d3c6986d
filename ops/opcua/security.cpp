/*
 * Maps security modes and secure policies to and from their names by linear scans of the shared
 * tables, and spells each table's names out for messages.
 */
#include "security.hpp"

namespace norvane::opcua {

namespace {

// Joins the names with ", " and puts " or " before the last, so a three-entry table gives "A, B or
// C" and one entry gives just "A".
template <typename Table>
std::string spelled_out(const Table& table) {
    std::string out;
    const std::size_t n = std::size(table);
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) {
            out += i + 1 == n ? " or " : ", ";
        }
        out += table[i].name;
    }
    return out;
}

}  // namespace

const char* mode_name(UA_MessageSecurityMode mode) {
    for (const auto& entry : kSecurityModes) {
        if (entry.mode == mode) {
            return entry.name;
        }
    }
    return "Invalid";
}

std::optional<UA_MessageSecurityMode> mode_by_name(std::string_view name) {
    for (const auto& entry : kSecurityModes) {
        if (name == entry.name) {
            return entry.mode;
        }
    }
    return std::nullopt;
}

// Only the secure policies are searched, so "None" gives null like any unknown name.
const char* secure_policy_uri(std::string_view name) {
    for (const auto& entry : kSecurePolicies) {
        if (name == entry.name) {
            return entry.uri;
        }
    }
    return nullptr;
}

std::string mode_names() { return spelled_out(kSecurityModes); }
std::string secure_policy_names() { return spelled_out(kSecurePolicies); }

}  // namespace norvane::opcua
