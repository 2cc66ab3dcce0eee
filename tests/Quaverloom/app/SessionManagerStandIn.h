#pragma once

// A desktop session's manager as X session management (XSMP over ICE) speaks it, for one client: the
// program started with SESSION_MANAGER set to `address()` registers with it, and the test ends the
// session as a logout does: "save yourself" (shutdown, no interaction), then "die". It runs on a
// thread of its own, since the program's start waits for its answer; the thread ends with it.

#include <chrono>
#include <memory>
#include <string>

namespace qv::test {

class SessionManagerStandIn {
public:
    SessionManagerStandIn();
    ~SessionManagerStandIn();
    SessionManagerStandIn(const SessionManagerStandIn&) = delete;
    SessionManagerStandIn& operator=(const SessionManagerStandIn&) = delete;

    // The value of SESSION_MANAGER for the client; empty when it could not listen.
    const std::string& address() const;
    // Once a client has registered (within `guard`), asks it to save for a logout and waits for its
    // answer: true when it says it saved.
    bool saveForLogout(std::chrono::milliseconds guard);
    // Tells the client the session is over.
    void die();

    struct State; // the manager's thread and what it has heard

private:
    std::unique_ptr<State> state_;
};

} // namespace qv::test
