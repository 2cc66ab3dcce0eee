#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace qv {

// Observers of one value, told after each change. Plain C++ so the rules stay testable without Qt.
// An observer may forget itself or others while being told; forgotten ones are not called again.
class ChangeNotifier {
public:
    using Token = std::size_t;

    Token observe(std::function<void()> observer) {
        observers_.emplace_back(++lastToken_, std::move(observer));
        return lastToken_;
    }
    void forget(Token token) {
        std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
    }
    void notify() const {
        const auto snapshot = observers_;
        for (const auto& [token, observer] : snapshot)
            if (isObserving(token)) observer();
    }

private:
    bool isObserving(Token token) const {
        for (const auto& entry : observers_)
            if (entry.first == token) return true;
        return false;
    }

    std::vector<std::pair<Token, std::function<void()>>> observers_;
    Token lastToken_ = 0;
};

} // namespace qv
