// The input bytes draw a forked history (edits, splits, takes, notes, plug-ins and reverts on both
// sides), the way it is merged and every conflict's resolution. The replayed merged state must equal
// the three-way merge of the fork's three states.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "../../libqv/vcs/ForkedHistories.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Merge commits write diagnostic lines; they are not what is being fuzzed.
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t at = 1;
    // Once the bytes run out every choice is the first one, so every input ends.
    const qv::forked::Chooser choose = [&](unsigned n) { return at < size ? data[at++] % n : 0u; };
    const auto outcome = qv::forked::forkAndMerge(choose, 1 + data[0] % 8);
    if (outcome && !(outcome->merged == outcome->expected)) {
        std::fprintf(stderr, "merged by way %d differs from the three-way merge:\n%s",
                     static_cast<int>(outcome->way),
                     qv::forked::differences(outcome->merged, outcome->expected).c_str());
        std::abort();
    }
    return 0;
}
