#pragma once

// What the merge commit's sources share; only they include this.

#include <iosfwd>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vcs/CommitDAG.h"
#include "vcs/MergeSupport.h"

namespace qv::mergecommit {

using merge::differs;
using merge::find;
using S = ProjectState;
using E = DAWEvent;
using P = ConflictProperty;
using Resolution = Conflict::ConflictResolution;

// `positionSide` gives, per clip, the state chosen for that clip's position conflict: restating a
// duration must not undo the side picked for the position.
using PositionSides = std::unordered_map<Uuid, const S*>;

void recreateTrack(const S& from, const S::Track& t, std::vector<DAWEvent>& out);
void recreateClip(const S::Clip& c, std::vector<DAWEvent>& out);
void recreateFragment(const S::Fragment& f, std::vector<DAWEvent>& out);
void recreateMIDIClip(const MIDIClip& c, std::vector<DAWEvent>& out);
void recreateNote(const MIDINote& n, std::vector<DAWEvent>& out);
void resolutionFor(const Conflict& conflict, const S& chosen, Date now, std::vector<DAWEvent>& out,
                   const PositionSides& positionSide = {});

S mergedState(const std::optional<S>& base, const S& ours, const S& theirs, const S& decided,
              const std::vector<DAWEvent>& resolutions);
void writeDiagnostics(std::ostream& os, const char* side, const S& state);
void writeMIDITracks(std::ostream& os, const char* side, const S& state);

// Appends events and keeps the state they lead to, so that later decisions see earlier events.
struct Emitter {
    std::vector<DAWEvent>& events;
    S& result;
    void emit(std::vector<DAWEvent> more) {
        for (DAWEvent& e : more) {
            result.apply(e);
            events.push_back(std::move(e));
        }
    }
    void emit(DAWEvent e) {
        result.apply(e);
        events.push_back(std::move(e));
    }
};

void decide(S& target, const std::vector<DAWEvent>& resolutions);
void reconcile(Emitter& out, const S& target);

} // namespace qv::mergecommit
