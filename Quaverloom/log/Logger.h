#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

// One line per message on standard output: "[Category] LEVEL: message". The message is passed as a
// function so that it is built only when the line is written; plain texts are accepted as well.
class Logger {
public:
    explicit Logger(std::string category)
        : category_(std::move(category)) {}

    const std::string& category() const { return category_; }

    template <class Message> void info(Message&& message) const {
        log("INFO", std::forward<Message>(message));
    }
    template <class Message> void warn(Message&& message) const {
        log("WARN", std::forward<Message>(message));
    }
    template <class Message> void error(Message&& message) const {
        log("ERROR", std::forward<Message>(message));
    }

private:
    template <class Message> void log(std::string_view level, Message&& message) const {
        if constexpr (std::invocable<Message&>) {
            write(level, std::string(message()));
        } else {
            write(level, std::string_view(message));
        }
    }

    void write(std::string_view level, std::string_view message) const;

    std::string category_;
};

} // namespace qv
