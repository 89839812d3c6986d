/*
 * Builds a heap-allocated open62541 logger whose log callback drops each message and whose clear
 * callback deletes the logger itself.
 */
#include "quiet_logger.hpp"

#include <new>

namespace norvane::opcua {

namespace {

void log_nothing(void*, UA_LogLevel, UA_LogCategory, const char*, va_list) {}

void delete_logger(UA_Logger* logger) { delete logger; }

}  // namespace

UA_Logger* new_quiet_logger() {
    auto* logger = new (std::nothrow) UA_Logger{};
    if (logger == nullptr) {
        return nullptr;
    }
    logger->log = log_nothing;
    logger->clear = delete_logger;
    return logger;
}

}  // namespace norvane::opcua
