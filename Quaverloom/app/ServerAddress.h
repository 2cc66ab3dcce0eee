#pragma once

namespace qv {

// The one address of the server's user API (feedback now; accounts, sharing and review later).
// It is compiled in and only replaced through constructor arguments, so nothing outside the program
// can redirect a user's requests.
inline constexpr const char* serverBaseAddress = "https://api.quaverloom.app/";

} // namespace qv
