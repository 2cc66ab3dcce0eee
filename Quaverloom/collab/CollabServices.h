#pragma once

namespace qv {

// Installs the program's sharing and review clients as the shared services (once; later calls do
// nothing). Main thread, after the application object exists.
void installCollaborationServices();

} // namespace qv
