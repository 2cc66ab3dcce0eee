// What is heard is what the screen shows: the song project over the real playback engine on a manual
// device, after every road that changes the shown state, with a muted track's fader, and with MIDI
// edits made while paused.

#include "SongOnManualDevice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace qv::test {
namespace {

// main: the clip at 0 s, then a rename. b: from there the clip moved to 1 s, then a rename. The
// commit before the move is returned.
CommitID branchWithTheClipMoved(SongProject& p) {
    p.renameSong("On main");
    const auto beforeTheMove = p.dag().currentBranch()->headCommitID;
    EXPECT_TRUE(p.createBranch("b"));
    EXPECT_TRUE(p.checkoutBranch("b"));
    p.moveClip(kClip, 1.0);
    p.renameSong("On b");
    return beforeTheMove;
}

struct Road {
    const char* name;
    // Leaves the song on the state whose sound the engine was prepared for, before the road.
    std::function<void(SongProject&, const CommitID& beforeTheMove)> before;
    std::function<void(SongOnManualDevice&, const CommitID& beforeTheMove)> road;
};

// Faults caught: a checkout or a return to latest that leaves the engine prepared for the state shown
// before; a branch switch, a fast-forward merge or a pull deciding by the kind of the head's last commit
// (a rename) and playing the other branch's clip; a resume reusing the engine of another state.
TEST(HeardAsShown, EveryRoadToAnotherStatePlaysTheShownStatesClip) {
    const std::vector<Road> roads{
        {"checkout of an older commit", [](SongProject&, const CommitID&) {},
         [](SongOnManualDevice& s, const CommitID& older) { s.p->checkoutCommit(older); }},
        {"return to latest",
         [](SongProject& p, const CommitID& older) { p.checkoutCommit(older); },
         [](SongOnManualDevice& s, const CommitID&) { s.p->returnToLatest(); }},
        {"branch switch from b to main", [](SongProject&, const CommitID&) {},
         [](SongOnManualDevice& s, const CommitID&) { ASSERT_TRUE(s.p->checkoutBranch("main")); }},
        {"branch switch from main to b", [](SongProject& p, const CommitID&) { ASSERT_TRUE(p.checkoutBranch("main")); },
         [](SongOnManualDevice& s, const CommitID&) { ASSERT_TRUE(s.p->checkoutBranch("b")); }},
        {"fast-forward merge of b into main",
         [](SongProject& p, const CommitID&) { ASSERT_TRUE(p.checkoutBranch("main")); },
         [](SongOnManualDevice& s, const CommitID&) {
             (void)s.p->mergeBranch("b");
             ASSERT_EQ(s.p->dag().currentBranch()->headCommitID, s.p->dag().getBranch("b")->headCommitID);
         }},
        {"revert to the commit before the move, then a rename", [](SongProject&, const CommitID&) {},
         [](SongOnManualDevice& s, const CommitID& older) {
             s.p->revertToCommit(older);
             s.p->renameSong("Reverted");
         }},
        {"commits pulled by the sync, the last a rename",
         [](SongProject& p, const CommitID&) { ASSERT_TRUE(p.checkoutBranch("main")); },
         [](SongOnManualDevice& s, const CommitID&) {
             // Another device moved the clip on main and renamed the song; the sync stored it here.
             auto& dag = s.p->dag();
             const auto head = dag.currentBranch()->headCommitID;
             const auto moved = Commit::make({head}, "user-2", {DAWEvent::clipMoved{kClip, 1.0}}, "Move clip");
             const auto renamed = Commit::make({moved.id}, "user-2", {DAWEvent::songRenamed{"Pulled"}}, "Rename");
             VersionControlData pulled;
             for (const auto& [id, commit] : dag.commits()) pulled.commits.emplace(id, commit);
             pulled.commits.emplace(moved.id, moved);
             pulled.commits.emplace(renamed.id, renamed);
             for (const auto& branch : dag.allBranches()) pulled.branches.emplace(branch.name, branch);
             pulled.branches.at("main").headCommitID = renamed.id;
             s.d.storage.data = pulled;
             s.p->refreshFromDisk();
             ASSERT_EQ(dag.currentBranch()->headCommitID, renamed.id);
         }},
    };
    enum class Press { atOnce, afterTheEagerPreparation, asAResumeAfterAPause };
    for (const auto& road : roads)
        for (const auto press : {Press::atOnce, Press::afterTheEagerPreparation, Press::asAResumeAfterAPause}) {
            SCOPED_TRACE(std::string(road.name) + (press == Press::atOnce                     ? ", Play at once"
                                                   : press == Press::afterTheEagerPreparation ? ", Play once prepared"
                                                                                              : ", Space after a pause"));
            SongOnManualDevice s;
            s.addRampTrack();
            const auto older = branchWithTheClipMoved(*s.p);
            road.before(*s.p, older);
            const double preparedFor = s.shownClipStart();
            if (press == Press::asAResumeAfterAPause) {
                // Paused before the clip, with the engine prepared for the state before the road.
                s.p->startPlayback();
                ASSERT_TRUE(s.p->isPlaying()) << s.p->playbackError().value_or("");
                s.render(kBlock * 4);
                s.p->pausePlayback();
                ASSERT_TRUE(s.engine.isPaused());
            } else {
                const auto heard = s.firstSoundOfAPlay();
                ASSERT_TRUE(heard) << "nothing played before the road";
                ASSERT_NEAR(*heard, preparedFor, 2.0 / kRate);
            }
            road.road(s, older);
            if (testing::Test::HasFatalFailure()) return;
            const double shown = s.shownClipStart();
            ASSERT_NE(shown, preparedFor) << "the road must change what is shown";
            if (press == Press::afterTheEagerPreparation) {
                ASSERT_TRUE(waitUntil([&] { return !s.p->isPlaybackPreparationPending(); }, 5000));
            }
            std::optional<double> heard;
            const double from = s.p->playbackPosition();
            if (press == Press::asAResumeAfterAPause) {
                s.left.clear();
                s.p->togglePlayback();
                ASSERT_TRUE(s.p->isPlaying()) << s.p->playbackError().value_or("");
                const auto runStart = s.engine.runStartFrame();
                ASSERT_TRUE(runStart);
                const std::int64_t base = s.output.frameTime();
                s.render(static_cast<std::int64_t>(1.5 * kRate));
                // Device frames from `base`; the run sounds its position `from` at `runStart`.
                const auto offset = static_cast<std::size_t>(*runStart - base);
                const auto first = std::find_if(s.left.begin() + static_cast<std::ptrdiff_t>(offset), s.left.end(),
                                                [](float v) { return v != 0.0f; });
                if (first != s.left.end())
                    heard = from + static_cast<double>(first - s.left.begin() - static_cast<std::ptrdiff_t>(offset)) / kRate;
                s.p->stopPlayback();
            } else {
                heard = s.firstSoundOfAPlay();
            }
            ASSERT_TRUE(heard) << "nothing played";
            // A resume plays on from the paused place, inside the clip at 0 s.
            const double expected = press == Press::asAResumeAfterAPause ? std::max(shown, from) : shown;
            EXPECT_NEAR(*heard, expected, 2.0 / kRate) << "the screen shows the clip at " << shown << " s";
        }
}

const Uuid kSoloist = uuid(5), kSoloTake = uuid(6), kSoloClip = uuid(7), kSoloFragment = uuid(8);
const Uuid kKeys = uuid(11), kKeysTake = uuid(12), kKeysClip = uuid(13), kNote = uuid(14);

double peakFrom(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double peak = 0;
    for (std::size_t i = from; i < std::min(to, x.size()); ++i) peak = std::max(peak, double(std::abs(x[i])));
    return peak;
}

// Faults caught: a fader moved on a muted track, or on one silenced by another's solo, sending its
// value to the engine unchecked (the track comes back at the fader's level, the M still lit); a resume
// that leaves the engine's gains as they were before the pause.
TEST(HeardAsShown, AMutedOrSoloSilencedTrackStaysSilentWhileItsFaderMoves) {
    enum class Silenced { muted, bySolo, midiMuted };
    for (const auto silenced : {Silenced::muted, Silenced::bySolo, Silenced::midiMuted})
        for (const bool paused : {false, true}) {
            SCOPED_TRACE(std::string(silenced == Silenced::muted ? "muted" : silenced == Silenced::bySolo ? "silenced by a solo" : "MIDI track muted") +
                         (paused ? ", fader moved while paused" : ", fader moved while playing"));
            SongOnManualDevice s;
            s.addRampTrack();
            // The soloist sounds from 1 s on; before it, only the silenced track could be heard.
            seed(*s.p, {DAWEvent::trackAdded{kSoloist, s.p->id(), "Solo", 1, 1.0, Date{1.0}, TrackColor::cyan},
                        DAWEvent::takeAdded{kSoloTake, kSoloist, "Take 1", 0.0},
                        DAWEvent::clipAdded{kSoloClip, kSoloTake, 1.0, 1.0},
                        DAWEvent::fragmentAdded{kSoloFragment, kSoloClip, "ramp.wav", 0.0, 1.0}});
            Uuid victim = kTrack;
            if (silenced == Silenced::midiMuted) {
                victim = kKeys;
                seed(*s.p, {DAWEvent::midiTrackAdded{kKeys, s.p->id(), "Keys", 2, 1.0, 0, 0, Date{1.0}, TrackColor::teal},
                            DAWEvent::takeAdded{kKeysTake, kKeys, "Take 1", 0.0},
                            DAWEvent::midiClipAdded{kKeysClip, kKeysTake, 0.0, 8.0},
                            DAWEvent::midiNoteAdded{kNote, kKeysClip, 69, 100, 0.0, 4.0, 0}});
                s.p->toggleTrackMute(kTrack);
            }
            if (silenced == Silenced::bySolo) s.p->toggleTrackSolo(kSoloist);
            else s.p->toggleTrackMute(victim);

            s.p->startPlayback();
            ASSERT_TRUE(s.p->isPlaying()) << s.p->playbackError().value_or("");
            const auto runStart = static_cast<std::size_t>(*s.engine.runStartFrame());
            s.render(kBlock * 4);
            if (paused) s.p->pausePlayback();
            s.p->previewTrackVolume(victim, 0.8);
            s.render(kBlock * 2);
            s.p->setTrackVolume(victim, 0.7);
            if (paused) {
                s.p->togglePlayback();
                ASSERT_TRUE(s.p->isPlaying()) << s.p->playbackError().value_or("");
            }
            s.render(kRate / 2);
            EXPECT_EQ(peakFrom(s.left, runStart, s.left.size()), 0.0) << "the silenced track was heard";
            EXPECT_TRUE(s.p->currentState().tracks.at(victim).isMuted || silenced == Silenced::bySolo);
            s.p->stopPlayback();
        }
}

// 5 ms windows of the run from `from` on: the seconds of the song where sound starts and where it ends.
struct Heard {
    std::optional<double> onset, end;
};
Heard heardFrom(const std::vector<float>& x, std::size_t from, double songSeconds) {
    constexpr std::size_t window = kRate / 200;
    Heard h;
    for (std::size_t i = from; i + window <= x.size(); i += window)
        if (peakFrom(x, i, i + window) > 0.01) {
            const double at = songSeconds + static_cast<double>(i - from) / kRate;
            if (!h.onset) h.onset = at;
            h.end = at + static_cast<double>(window) / kRate;
        }
    return h;
}

// Faults caught: a resume replaying the MIDI of the last start (an added note silent, a lengthened one
// at its old length, a moved note or clip or a new tempo at the old place); the piano roll's showing of
// the playback state rewinding a paused song to 0:00.
TEST(HeardAsShown, MIDIEditsMadeWhilePausedAreHeardOnResumeFromThePausedPlace) {
    struct Edit {
        const char* name;
        std::function<void(SongProject&)> make;
        double onset, end; // seconds of the song, after the edit
    };
    // 120 BPM: a beat is half a second. The note sounds from beat 3 for one beat: 1.5 s to 2 s.
    const std::vector<Edit> edits{
        {"no edit", [](SongProject&) {}, 1.5, 2.0},
        {"a note added",
         [](SongProject& p) { ASSERT_TRUE(p.addMIDINote(kKeysClip, 72, 100, 5.0, 1.0, 0)); }, 1.5, 3.0},
        {"the note moved", [](SongProject& p) { p.modifyMIDINote(kNote, std::nullopt, std::nullopt, 4.0, std::nullopt); },
         2.0, 2.5},
        {"the note lengthened",
         [](SongProject& p) { p.modifyMIDINote(kNote, std::nullopt, std::nullopt, std::nullopt, 3.0); }, 1.5, 3.0},
        {"the clip moved", [](SongProject& p) { p.moveMIDIClip(kKeysClip, 2.0); }, 2.5, 3.0},
        {"a slower tempo", [](SongProject& p) { p.setTempo(60.0); }, 3.0, 4.0},
    };
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.name);
        SongOnManualDevice s;
        // An audio track, silent, keeps the audio engine's pause; the keys are what is heard.
        s.addRampTrack();
        s.p->toggleTrackMute(kTrack);
        seed(*s.p, {DAWEvent::midiTrackAdded{kKeys, s.p->id(), "Keys", 2, 1.0, 0, 0, Date{1.0}, TrackColor::teal},
                    DAWEvent::takeAdded{kKeysTake, kKeys, "Take 1", 0.0},
                    DAWEvent::midiClipAdded{kKeysClip, kKeysTake, 0.0, 16.0},
                    DAWEvent::midiNoteAdded{kNote, kKeysClip, 69, 100, 3.0, 1.0, 0}});
        s.p->startPlayback();
        ASSERT_TRUE(s.p->isPlaying()) << s.p->playbackError().value_or("");
        s.render(kRate);
        s.p->pausePlayback();
        ASSERT_TRUE(s.engine.isPaused());
        const double paused = s.p->playbackPosition();
        ASSERT_GT(paused, 0.9);
        ASSERT_LT(paused, 1.2);

        s.p->syncPlaybackState(); // the piano roll opening
        edit.make(*s.p);
        s.p->syncPlaybackState(); // and the song screen shown again once it closes
        ASSERT_NEAR(s.p->playbackPosition(), paused, 1e-9) << "the playhead moved";

        s.left.clear();
        s.p->togglePlayback();
        ASSERT_TRUE(s.p->isPlaying()) << s.p->playbackError().value_or("");
        const std::int64_t base = s.output.frameTime();
        const auto runStart = s.engine.runStartFrame();
        ASSERT_TRUE(runStart);
        s.render(static_cast<std::int64_t>((edit.end - paused + 0.5) * kRate));
        const auto heard = heardFrom(s.left, static_cast<std::size_t>(*runStart - base), paused);
        ASSERT_TRUE(heard.onset) << "nothing heard after the resume";
        EXPECT_NEAR(*heard.onset, edit.onset, 0.02);
        EXPECT_NEAR(*heard.end, edit.end, 0.1);
        s.p->stopPlayback();
    }
}

} // namespace
} // namespace qv::test
