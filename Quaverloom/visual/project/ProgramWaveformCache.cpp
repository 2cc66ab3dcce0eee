/*
 * Adapts the shared waveform cache to the project's cache protocol by forwarding clip
 * invalidations, and hands out one process-wide instance.
 */
#include "visual/project/ProgramWaveformCache.h"

#include "visual/WaveformCache.h"

namespace qv {

WaveformCacheService::WaveformCacheService(WaveformCache& cache)
    : cache_(cache) {}

void WaveformCacheService::invalidate(const Uuid& clipID) { cache_.invalidate(clipID); }

WaveformCacheProtocol& programWaveformCache() {
    static auto* service = new WaveformCacheService(WaveformCache::shared());
    return *service;
}

} // namespace qv
