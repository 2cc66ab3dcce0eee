/*
 * Implements MidiBackend on the ALSA sequencer. createClient opens a nonblocking duplex handle.
 * createInputPort then adds the single private input port, subscribes it to the system announce
 * port, makes an eventfd and starts the receive thread, so it needs a client first. The thread
 * polls the sequencer descriptors and the eventfd, sends set-up notices to the notify block and
 * hands each channel-voice event to the receive block as a one-packet list. disposeClient wakes
 * and joins the thread through the eventfd before closing the handle, so no block runs after it
 * returns.
 */
#include "AlsaEvents.h"
#include "MidiBackend.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

namespace qv {

// Appends one packet as low time word, high time word, word count, then the words: a one-word
// packet at 0x100000002 adds 2, 1, 1, w.
void MidiPacketListBuilder::add(std::uint64_t timeStamp, std::span<const std::uint32_t> packet) {
    words.push_back(static_cast<std::uint32_t>(timeStamp & 0xFFFFFFFFu));
    words.push_back(static_cast<std::uint32_t>(timeStamp >> 32));
    words.push_back(static_cast<std::uint32_t>(packet.size()));
    words.insert(words.end(), packet.begin(), packet.end());
    ++numPackets;
}

namespace {

// Nanoseconds on the steady clock, comparable only with other steady-clock readings.
std::int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class AlsaMidiBackend final : public MidiBackend {
public:
    ~AlsaMidiBackend() override { disposeClient(); }

    int createClient(std::string_view name, MidiNotifyBlock notify) override {
        // A second client on the same backend is refused with -EEXIST.
        if (seq_) return -EEXIST;
        snd_seq_t* seq = nullptr;
        if (const int err = snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK); err < 0) return err;
        // If naming fails, the handle is closed and seq_ stays null, so a later createClient can
        // try again.
        if (const int err = snd_seq_set_client_name(seq, std::string(name).c_str()); err < 0) {
            snd_seq_close(seq);
            return err;
        }
        seq_ = seq;
        // Our own client id is kept so sources can skip this program's own ports.
        self_ = snd_seq_client_id(seq_);
        notify_ = std::move(notify);
        return 0;
    }

    int createInputPort(std::string_view name, MidiReceiveBlock receive) override {
        if (!seq_) return -ENODEV;
        if (port_ >= 0) return -EEXIST;
        // Writable by us only: no SUBS_WRITE, and NO_EXPORT keeps third parties from routing to it.
        const int port = snd_seq_create_simple_port(seq_, std::string(name).c_str(),
                                                    SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                                    SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        if (port < 0) return port;
        port_ = port;
        // Plug and unplug notices come from the system's announce port.
        if (const int err = snd_seq_connect_from(seq_, port_, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE); err < 0) {
            snd_seq_delete_simple_port(seq_, port_);
            port_ = -1;
            return err;
        }
        // The eventfd is the thread's wake-up; nonblocking so the write in disposeClient cannot
        // block.
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) {
            const int err = -errno;
            snd_seq_delete_simple_port(seq_, port_);
            port_ = -1;
            return err;
        }
        receive_ = std::move(receive);
        // The thread starts last, after every member that run reads has been set.
        thread_ = std::thread([this] { run(); });
        return 0;
    }

    std::vector<std::uint32_t> sources() override {
        std::vector<std::uint32_t> out;
        if (!seq_) return out;
        snd_seq_client_info_t* client;
        snd_seq_port_info_t* port;
        snd_seq_client_info_alloca(&client);
        snd_seq_port_info_alloca(&port);
        // Client -1 places the query before the first client, so query_next walks all of them.
        snd_seq_client_info_set_client(client, -1);
        while (snd_seq_query_next_client(seq_, client) >= 0) {
            const int c = snd_seq_client_info_get_client(client);
            if (c == SND_SEQ_CLIENT_SYSTEM || c == self_) continue;
            snd_seq_port_info_set_client(port, c);
            snd_seq_port_info_set_port(port, -1);
            while (snd_seq_query_next_port(seq_, port) >= 0) {
                const unsigned caps = snd_seq_port_info_get_capability(port);
                const unsigned wanted = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
                // Lists only ports that others may both read from and subscribe to, and that do
                // not ask to stay hidden.
                if ((caps & wanted) != wanted || (caps & SND_SEQ_PORT_CAP_NO_EXPORT)) continue;
                out.push_back(midiSourceID(c, snd_seq_port_info_get_port(port)));
            }
        }
        return out;
    }

    MidiSourceProperties properties(std::uint32_t source) override {
        MidiSourceProperties props;
        if (!seq_) return props;
        snd_seq_port_info_t* port;
        snd_seq_client_info_t* client;
        snd_seq_port_info_alloca(&port);
        snd_seq_client_info_alloca(&client);
        // Undoes midiSourceID: 5132 gives client 20 and port 12.
        const int c = static_cast<int>(source / 256), p = static_cast<int>(source % 256);
        if (snd_seq_get_any_port_info(seq_, c, p, port) >= 0) {
            if (const char* n = snd_seq_port_info_get_name(port); n && *n) props.name = n;
        }
        // The client names the device (or program) the port belongs to.
        if (snd_seq_get_any_client_info(seq_, c, client) >= 0) {
            if (const char* n = snd_seq_client_info_get_name(client); n && *n) props.manufacturer = n;
        }
        return props;
    }

    int connectSource(std::uint32_t source) override {
        if (!seq_ || port_ < 0) return -ENODEV;
        // The ALSA call yields 0 or a negative error; min turns any positive value into 0, keeping
        // the 0-or-negative-errno rule.
        return std::min(0, snd_seq_connect_from(seq_, port_, static_cast<int>(source / 256), static_cast<int>(source % 256)));
    }

    int disconnectSource(std::uint32_t source) override {
        if (!seq_ || port_ < 0) return -ENODEV;
        return std::min(0, snd_seq_disconnect_from(seq_, port_, static_cast<int>(source / 256), static_cast<int>(source % 256)));
    }

    void disposeClient() override {
        // The thread is joinable only after createInputPort started it. Writing to the eventfd
        // makes it readable, so poll in run returns and run exits at the wake-up check.
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto n = write(wake_, &one, sizeof one);
            thread_.join();
        }
        if (wake_ >= 0) close(wake_);
        wake_ = -1;
        if (seq_) snd_seq_close(seq_); // also deletes the port and its connections
        seq_ = nullptr;
        port_ = -1;
    }

private:
    void run() {
        // The descriptor list is built once, with the eventfd appended last so fds.back() is
        // always the wake-up.
        const int n = snd_seq_poll_descriptors_count(seq_, POLLIN);
        std::vector<pollfd> fds(static_cast<std::size_t>(n) + 1);
        snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned>(n), POLLIN);
        fds[static_cast<std::size_t>(n)] = {wake_, POLLIN, 0};
        MidiPacketListBuilder batch;
        for (;;) {
            // EINTR just repeats the wait; any other poll failure ends the thread.
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            // A wake-up request ends the thread at once, without draining events still queued.
            if (fds.back().revents) return;
            snd_seq_event_t* ev = nullptr;
            int left;
            do {
                left = snd_seq_event_input(seq_, &ev);
                // A negative count, such as nothing left to read in nonblocking mode, ends the
                // inner loop.
                if (left < 0 || !ev) break;
                // Read once per event, straight after input, and used both as the packet's time
                // stamp and as the list's receivedNanos.
                const auto received = steadyNanos();
                if (ev->source.client == SND_SEQ_CLIENT_SYSTEM) {
                    if (isAlsaSetupNotice(ev->type) && notify_) notify_(kMidiSetupChanged);
                } else if (const auto word = alsaEventWord(*ev)) {
                    // The builder is reused and cleared for each event, so every list holds
                    // exactly one packet; the list's span points into batch.words and is valid
                    // only during the receive call.
                    batch.words.clear();
                    batch.numPackets = 0;
                    const std::uint32_t w[1] = {*word};
                    batch.add(static_cast<std::uint64_t>(received), w);
                    receive_(batch.list(midiSourceID(ev->source.client, ev->source.port), received));
                }
            } while (snd_seq_event_input_pending(seq_, 0) > 0);
        }
    }

    snd_seq_t* seq_ = nullptr;
    // Our client id, port and eventfd use -1 for none.
    int self_ = -1;
    int port_ = -1;
    int wake_ = -1;
    MidiNotifyBlock notify_;
    MidiReceiveBlock receive_;
    std::thread thread_;
};

} // namespace

std::unique_ptr<MidiBackend> makeAlsaMidiBackend() { return std::make_unique<AlsaMidiBackend>(); }

} // namespace qv
