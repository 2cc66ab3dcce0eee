#pragma once

// The library's test services behind the program's main window, with the real timeline canvas in
// each song screen.

#include <memory>

#include "AppTestSupport.h"
#include "app/MainWindow.h"
#include "app/SongScreenWiring.h"
#include "song/SongDetailView.h"
#include "storage/TrackInputSettings.h"

namespace qv::test {

class MainWindowTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        store = TrackInputSettingsStore::temporary();
        SongDetailView::setTimelineFactory(songTimelineFactory(store.get()));
    }
    void TearDown() override {
        window.reset();
        SongDetailView::setTimelineFactory({});
        LibraryTest::TearDown();
    }

    std::unique_ptr<TrackInputSettingsStore> store;
    std::unique_ptr<MainWindow> window;
};

} // namespace qv::test
