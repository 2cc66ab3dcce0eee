/*
 * Acts as an X session manager for one client over ICE. The constructor sets up the SMS library
 * with newClient, opens the ICE listeners and a wake pipe, and starts a thread that runs
 * State::run. That thread polls the pipe, each listener and each accepted connection. The
 * library's callbacks, run inside IceProcessMessages on that thread, record the registered client
 * and its answer to a save in State under the mutex. The test's thread only passes commands
 * through send (a stored command plus one byte on the pipe) and waits on the condition variable.
 * All ICE and SMS work after start-up stays on the manager's thread until the destructor has
 * joined it.
 */
#include "SessionManagerStandIn.h"

#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace qv::test {

// What the manager's thread and the test's thread share. The fields above the mutex are touched
// only by the constructor, the thread and the destructor after the join. The fields below it are
// read and written under the mutex.
struct SessionManagerStandIn::State {
    std::string address;
    int listenCount = 0;
    // The listener array has listenCount entries, as IceListenForConnections returns it, and is
    // freed in the destructor.
    IceListenObj* listens = nullptr;
    // The wake pipe. The thread polls its read end [0]; send writes one byte to its write end [1].
    // Both stay -1 until pipe2 succeeds, which is how the destructor knows what to close.
    int wake[2] = {-1, -1};
    // ICE connections accepted and not yet closed, in the order they were accepted; run polls each
    // one.
    std::vector<IceConn> connections;
    std::vector<SmsConn> clients; // each client's session-management side, from its protocol setup

    std::mutex mutex;
    std::condition_variable changed;
    // Set by registerClient and cleared when that connection closes or breaks; saveForLogout waits
    // for it to be non-null.
    SmsConn client = nullptr; // once registered
    // Empty until the client's save-yourself-done arrives. saveForLogout resets it before each
    // request, so an answer to an earlier save is never taken for this one.
    std::optional<bool> saved;
    // A single slot: a second send before the thread has read the first replaces it, and the
    // thread swaps it back to none as it reads it.
    enum class Command { none, save, die, stop } command = Command::none;

    std::thread thread;

    void run();
    // The command is stored under the lock before the byte is written, so the thread, woken by
    // that byte, finds the command already set.
    void send(Command c) {
        {
            const std::lock_guard lock(mutex);
            command = c;
        }
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(wake[1], &byte, 1);
    }
};

namespace {

// Any local client may join: the test's own program has no ICE authority file.
Bool anyHost(char*) {
    return True;
}

// The default handlers end the process on a broken connection.
void ignoreIOError(IceConn) {}
void ignoreError(IceConn, Bool, int, unsigned long, int, int, IcePointer) {}

using State = SessionManagerStandIn::State;

// Gives every registration a newly generated ID, whatever ID the client had before. Both strings
// are freed here once used. Publishing the connection as the client and notifying is what lets
// saveForLogout's first wait end.
Status registerClient(SmsConn conn, SmPointer data, char* previousID) {
    auto* state = static_cast<State*>(data);
    std::free(previousID);
    char* id = SmsGenerateClientID(conn);
    const Status ok = SmsRegisterClientReply(conn, id);
    std::free(id);
    const std::lock_guard lock(state->mutex);
    state->client = conn;
    state->changed.notify_all();
    return ok;
}

// Interaction is granted at once, although run asks for saves with no interaction style.
void interactRequest(SmsConn conn, SmPointer, int) {
    SmsInteract(conn);
}
void interactDone(SmsConn, SmPointer, Bool) {}
void saveYourselfRequest(SmsConn, SmPointer, int, Bool, int, Bool, Bool) {}
// Phase 2 is granted at once, so a client that asks for it gets its second save request straight
// away.
void phase2Request(SmsConn conn, SmPointer) {
    SmsSaveYourselfPhase2(conn);
}
// Any non-False success counts as saved; notifying ends saveForLogout's second wait.
void saveYourselfDone(SmsConn, SmPointer data, Bool success) {
    auto* state = static_cast<State*>(data);
    const std::lock_guard lock(state->mutex);
    state->saved = success != False;
    state->changed.notify_all();
}
// The ICE connection is fetched before SmsCleanUp frees the session side. The connection is then
// closed without a shutdown negotiation and dropped from both lists, which run checks after
// IceProcessMessages returns.
void closeConnection(SmsConn conn, SmPointer data, int count, char** reasons) {
    auto* state = static_cast<State*>(data);
    SmFreeReasons(count, reasons);
    {
        const std::lock_guard lock(state->mutex);
        if (state->client == conn) state->client = nullptr;
    }
    IceConn ice = SmsGetIceConnection(conn);
    std::erase(state->clients, conn);
    SmsCleanUp(conn);
    IceSetShutdownNegotiation(ice, False);
    IceCloseConnection(ice);
    std::erase(state->connections, ice);
}
void setProperties(SmsConn, SmPointer, int count, SmProp** props) {
    for (int i = 0; i < count; ++i)
        SmFreeProperty(props[i]);
    std::free(props);
}
void deleteProperties(SmsConn, SmPointer, int count, char** names) {
    for (int i = 0; i < count; ++i)
        std::free(names[i]);
    std::free(names);
}
// Answers every properties request with an empty list.
void getProperties(SmsConn conn, SmPointer) {
    SmsReturnProperties(conn, 0, nullptr);
}

// Called as each client opens its session protocol. It records the connection, routes every
// callback to the State passed as data, and the mask enables all ten of them.
Status newClient(SmsConn conn, SmPointer data, unsigned long* mask, SmsCallbacks* callbacks, char**) {
    static_cast<State*>(data)->clients.push_back(conn);
    *callbacks = {};
    callbacks->register_client = {registerClient, data};
    callbacks->interact_request = {interactRequest, data};
    callbacks->interact_done = {interactDone, data};
    callbacks->save_yourself_request = {saveYourselfRequest, data};
    callbacks->save_yourself_phase2_request = {phase2Request, data};
    callbacks->save_yourself_done = {saveYourselfDone, data};
    callbacks->close_connection = {closeConnection, data};
    callbacks->set_properties = {setProperties, data};
    callbacks->delete_properties = {deleteProperties, data};
    callbacks->get_properties = {getProperties, data};
    *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
            SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask | SmsSaveYourselfDoneProcMask |
            SmsCloseConnectionProcMask | SmsSetPropertiesProcMask | SmsDeletePropertiesProcMask |
            SmsGetPropertiesProcMask;
    return 1;
}

} // namespace

// The poll list is rebuilt on each pass in a fixed order: the wake pipe at [0], the listeners at
// 1..listenCount, then the connections in `polled`. The indices below rely on this order.
void SessionManagerStandIn::State::run() {
    for (;;) {
        std::vector<pollfd> fds{{wake[0], POLLIN, 0}};
        for (int i = 0; i < listenCount; ++i)
            fds.push_back({IceGetListenConnectionNumber(listens[i]), POLLIN, 0});
        // Connections accepted or closed below change the list: the polled ones are these.
        const auto polled = connections;
        for (IceConn conn : polled)
            fds.push_back({IceConnectionNumber(conn), POLLIN, 0});
        // A failed poll, such as one cut short by a signal, just starts the pass again.
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) {
            char bytes[16];
            [[maybe_unused]] const auto count = ::read(wake[0], bytes, sizeof bytes);
            Command c;
            SmsConn conn;
            {
                const std::lock_guard lock(mutex);
                c = std::exchange(command, Command::none);
                conn = client;
            }
            // Stop returns before any other work, leaving the remaining connections for the
            // destructor to close.
            if (c == Command::stop) return;
            // A save for both local and global state, with shutdown set, no interaction and not
            // fast, as a logout asks for it; with no client registered the command is dropped.
            if (c == Command::save && conn)
                SmsSaveYourself(conn, SmSaveBoth, True, SmInteractStyleNone, False);
            if (c == Command::die && conn) SmsDie(conn);
        }
        for (int i = 0; i < listenCount; ++i)
            if (fds[1 + i].revents) {
                IceAcceptStatus status;
                if (IceConn conn = IceAcceptConnection(listens[i], &status)) connections.push_back(conn);
            }
        for (std::size_t i = 0; i < polled.size(); ++i)
            if (fds[1 + listenCount + i].revents) {
                IceConn conn = polled[i];
                // A connection that an earlier pass of this loop has closed is no longer in
                // `connections` and is skipped.
                if (std::ranges::find(connections, conn) == connections.end()) continue; // closed meanwhile
                if (IceProcessMessages(conn, nullptr, nullptr) != IceProcessMessagesIOError) continue;
                // Checked again after the call, because IceProcessMessages can run
                // closeConnection, which has already closed the connection and removed it.
                if (std::ranges::find(connections, conn) == connections.end()) continue;
                // The client went without a word (killed): its session side goes with its connection.
                for (SmsConn gone : std::vector(clients))
                    if (SmsGetIceConnection(gone) == conn) {
                        std::erase(clients, gone);
                        SmsCleanUp(gone);
                    }
                IceSetShutdownNegotiation(conn, False);
                IceCloseConnection(conn);
                std::erase(connections, conn);
                const std::lock_guard lock(mutex);
                client = nullptr;
            }
    }
}

// Each early return leaves the address empty and starts no thread. address() reports that, and the
// destructor then has no thread to stop.
SessionManagerStandIn::SessionManagerStandIn()
    : state_(std::make_unique<State>()) {
    // Installed before anything can connect, so a broken connection reaches the empty handlers
    // rather than the library's defaults.
    IceSetIOErrorHandler(ignoreIOError);
    IceSetErrorHandler(ignoreError);
    char error[256] = {};
    if (!SmsInitialize("Quaverloom tests", "1", newClient, state_.get(), anyHost, sizeof error, error))
        return;
    if (!IceListenForConnections(&state_->listenCount, &state_->listens, sizeof error, error)) return;
    for (int i = 0; i < state_->listenCount; ++i)
        IceSetHostBasedAuthProc(state_->listens[i], anyHost);
    // O_CLOEXEC keeps both ends of the pipe out of any program this process execs later.
    if (::pipe2(state_->wake, O_CLOEXEC) != 0) return;
    char* ids = IceComposeNetworkIdList(state_->listenCount, state_->listens);
    state_->address = ids;
    std::free(ids);
    // The thread gets the raw State pointer; state_ outlives it because the destructor joins the
    // thread before state_ is freed.
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

// The thread is stopped and joined first, so the cleanups below run with no other thread using the
// connections.
SessionManagerStandIn::~SessionManagerStandIn() {
    if (state_->thread.joinable()) {
        state_->send(State::Command::stop);
        state_->thread.join();
    }
    for (SmsConn client : state_->clients)
        SmsCleanUp(client);
    for (IceConn conn : state_->connections) {
        IceSetShutdownNegotiation(conn, False);
        IceCloseConnection(conn);
    }
    if (state_->listens) IceFreeListenObjs(state_->listenCount, state_->listens);
    for (int fd : state_->wake)
        if (fd >= 0) ::close(fd);
}

const std::string& SessionManagerStandIn::address() const {
    return state_->address;
}

// Two waits of up to `guard` each, one for a registration and one for the answer, so a call can
// take up to twice `guard`. A registration that never comes returns false without sending a save.
bool SessionManagerStandIn::saveForLogout(std::chrono::milliseconds guard) {
    {
        std::unique_lock lock(state_->mutex);
        if (!state_->changed.wait_for(lock, guard, [&] { return state_->client != nullptr; })) return false;
        state_->saved.reset();
    }
    state_->send(State::Command::save);
    std::unique_lock lock(state_->mutex);
    // True only when an answer came within the wait and that answer was success.
    return state_->changed.wait_for(lock, guard, [&] { return state_->saved.has_value(); }) && *state_->saved;
}

// Fire and forget: nothing waits for the client to act on it, and with no registered client the
// thread drops the command.
void SessionManagerStandIn::die() {
    state_->send(State::Command::die);
}

} // namespace qv::test
