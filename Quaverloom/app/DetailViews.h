#pragma once

#include <QWidget>

#include <functional>
#include <memory>

#include "collab/SharedSongs.h"
#include "song/SongDetailView.h"

class QLabel;

namespace qv {

class ContentViewModel;

// The screen of a song shared with the user, reduced to its header and whether it is on this
// computer, until sharing arrives.
class SharedSongDetailView : public QWidget {
    Q_OBJECT
public:
    SharedSongDetailView(SharedSongInfo sharedSong, ContentViewModel& contentViewModel,
                         std::function<void()> onReload, QWidget* parent = nullptr);
    const SharedSongInfo& sharedSong() const { return sharedSong_; }

private:
    SharedSongInfo sharedSong_;
};

} // namespace qv
