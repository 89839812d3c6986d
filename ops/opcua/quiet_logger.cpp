#include "quiet_logger.hpp"

#include <cstdarg>
#include <cstdio>
#include <new>
#include <utility>

namespace norvane::opcua {

void LastLogMessage::set(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = std::move(text);
}

std::string LastLogMessage::get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

namespace {

// Long enough for any status or socket message of the library; longer ones are
// cut, which an error text can live with.
constexpr std::size_t kMaxMessage = 512;

void log_quietly(void* context, UA_LogLevel level, UA_LogCategory /*category*/, const char* msg, va_list args) {
    auto* keep = static_cast<LastLogMessage*>(context);
    if (keep == nullptr || level < UA_LOGLEVEL_WARNING || msg == nullptr) {
        return;
    }
    char text[kMaxMessage];
    const int n = std::vsnprintf(text, sizeof text, msg, args);
    if (n < 0) {
        return;
    }
    try {
        keep->set(text);
    } catch (const std::bad_alloc&) {
        // Called from C code: losing one message beats unwinding through it.
    }
}

void delete_logger(UA_Logger* logger) { delete logger; }

}  // namespace

UA_Logger* new_quiet_logger(LastLogMessage* keep) {
    auto* logger = new (std::nothrow) UA_Logger{};
    if (logger == nullptr) {
        return nullptr;
    }
    logger->log = log_quietly;
    logger->context = keep;
    logger->clear = delete_logger;
    return logger;
}

}  // namespace norvane::opcua
