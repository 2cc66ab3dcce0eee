#include "collab/CollabServices.h"

#include "collab/MergeRequestClient.h"
#include "collab/SharedSongsClient.h"

namespace qv {

void installCollaborationServices() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    // Kept for the program's lifetime, as the shells' references to the shared services are.
    SharedSongsService::setShared(new SharedSongsClient());
    MergeRequestService::setShared(new MergeRequestClient());
}

} // namespace qv
