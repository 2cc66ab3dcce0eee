#pragma once

// The program's waveform cache as the song project sees it: an invalidation from an edit reaches
// the one cache the timeline draws from.

#include "project/ProjectServices.h"

namespace qv {

class WaveformCache;

class WaveformCacheService final : public WaveformCacheProtocol {
public:
    explicit WaveformCacheService(WaveformCache& cache);
    void invalidate(const Uuid& clipID) override;

private:
    WaveformCache& cache_;
};

// Over WaveformCache::shared(); installed at start-up as every song's waveform cache.
WaveformCacheProtocol& programWaveformCache();

} // namespace qv
