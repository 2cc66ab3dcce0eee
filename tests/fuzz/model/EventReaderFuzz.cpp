#include "RoundTrip.h"
#include "history/EventText.h"
#include "model/DAWEvent.h"

// Events come from peers: every event read must also render in both of the history views' vocabularies.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return readWriteRead<qv::DAWEvent>(data, size, [](const qv::DAWEvent& event) {
        if (qv::eventDescription(event).empty() || qv::eventSummary(event).empty() || qv::eventSymbolName(event).empty()) {
            std::fprintf(stderr, "an event of kind %s renders no text\n", std::string(event.kindName()).c_str());
            std::abort();
        }
    });
}
