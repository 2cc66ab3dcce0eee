/*
 * Builds the branch-comparison widgets: a header that names a branch (or offers a picker to switch
 * it) with an editable or read-only badge, a painted timeline of a project state's lanes and
 * clips, and a detail page that lists the tracks and plays the branch's audio.
 * BranchPreviewDetailView owns an AudioPlaybackService, and build() recreates the whole page from
 * state_ and tempo_. The transport methods change isPlaying_, playbackPosition_ and playbackError_
 * and then call refreshTransport, which pushes them to the play button, position label, error
 * label and timeline playhead. While playing, a 50 ms timer polls the player and notices when
 * playback ends on its own.
 */
#include "history/merge/BranchCompareViews.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

#include "audio/AudioPlaybackService.h"
#include "history/merge/MergeWidgets.h"
#include "ui/UserText.h"

namespace qv {

using namespace merge;

namespace {

// This makes a stylesheet colour: the given alpha is written as a decimal and the colour's own
// alpha is ignored.
QString rgba(const QColor& c, double alpha) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

// This returns a copy of the colour with its alpha replaced, for painter brushes and pens.
QColor alpha(QColor c, double a) {
    c.setAlphaF(a);
    return c;
}

std::string tempoText(double tempo) {
    // Non-finite or huge tempos print "? BPM", and the cap keeps the "%.0f" output well inside the
    // 48-byte buffer. For example, 120.4 gives "120 BPM".
    if (!std::isfinite(tempo) || std::fabs(tempo) > 1e15) return "? BPM";
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.0f BPM", tempo);
    return buf;
}

// The circular transport buttons, painted.
class RoundButton : public QPushButton {
public:
    enum class Kind { stop, playPause };
    RoundButton(Kind kind, QWidget* parent)
        : QPushButton(parent)
        , kind_(kind) {
        // The stop button is 32 px and play/pause is 36 px. It is flat so the button frame does
        // not draw under the custom painting.
        const int size = kind == Kind::stop ? 32 : 36;
        setFixedSize(size, size);
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
    }
    // The repaint switches the glyph between the play triangle and the pause bars.
    void setPlaying(bool playing) {
        playing_ = playing;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // A disabled button, such as play when there is nothing to preview, is drawn at half
        // opacity.
        if (!isEnabled()) p.setOpacity(0.5);
        // The half-pixel inset keeps the antialiased disc edge inside the widget.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const QPointF c = r.center();
        p.setPen(Qt::NoPen);
        // Stop draws a faint gray disc with a 12 px rounded square in the text colour at its
        // centre.
        if (kind_ == Kind::stop) {
            p.setBrush(alpha(tintColor(Tint::gray), 0.3));
            p.drawEllipse(r);
            p.setBrush(palette().color(QPalette::WindowText));
            p.drawRoundedRect(QRectF(c.x() - 6, c.y() - 6, 12, 12), 2, 2);
            return;
        }
        // A solid green disc means playing and a faint green disc means paused or stopped. The
        // glyph on it is always white.
        p.setBrush(playing_ ? tintColor(Tint::green) : alpha(tintColor(Tint::green), 0.3));
        p.drawEllipse(r);
        p.setBrush(Qt::white);
        if (playing_) {
            p.drawRoundedRect(QRectF(c.x() - 5.5, c.y() - 7, 4, 14), 1, 1);
            p.drawRoundedRect(QRectF(c.x() + 1.5, c.y() - 7, 4, 14), 1, 1);
        } else {
            // The triangle sits slightly left of centre so its visual weight looks centred.
            QPainterPath triangle;
            triangle.moveTo(c.x() - 4, c.y() - 7);
            triangle.lineTo(c.x() + 7, c.y());
            triangle.lineTo(c.x() - 4, c.y() + 7);
            triangle.closeSubpath();
            p.drawPath(triangle);
        }
    }

private:
    Kind kind_;
    bool playing_ = false;
};

} // namespace

// ---- BranchPaneHeader ----

BranchPaneHeader::BranchPaneHeader(const std::string& branchName, bool isEditable,
                                   std::optional<std::vector<Branch>> availableBranches,
                                   std::function<void(const std::string&)> onBranchChange, QWidget* parent)
    : QFrame(parent) {
    // The object name scopes the stylesheet background to this frame, so child widgets do not
    // inherit it.
    setObjectName(QStringLiteral("branchPaneHeader"));
    setStyleSheet(QStringLiteral("QFrame#branchPaneHeader { background: %1; }").arg(rgba(secondaryColor(), 0.05)));
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(12, 8, 12, 8);
    // The picker appears only when both the branch list and the callback are given; otherwise the
    // name is a plain elided label.
    if (availableBranches && onBranchChange) {
        auto* picker = new QComboBox(this);
        picker->setObjectName(QStringLiteral("branchPicker"));
        picker->setAccessibleName(QStringLiteral("Branch"));
        // Entries carry the name as their value and show it as plain text (a combo box draws no markup).
        for (const Branch& b : *availableBranches)
            picker->addItem(text(b.name), text(b.name));
        // findData gives -1 when the current name is not among the branches, which leaves the
        // picker with no selection.
        picker->setCurrentIndex(picker->findData(text(branchName)));
        // activated fires on user choices only, so setting the initial index above never calls
        // onBranchChange.
        connect(picker, &QComboBox::activated, this, [picker, onBranchChange](int index) {
            onBranchChange(picker->itemData(index).toString().toStdString());
        });
        h->addWidget(picker);
    } else {
        auto* name = styled(new ElidedLabel(text(branchName), this), 1.05, false, QFont::DemiBold);
        name->setObjectName(QStringLiteral("branchName"));
        h->addWidget(name);
    }
    h->addStretch(1);
    auto* badge = new QFrame(this);
    badge->setObjectName(QStringLiteral("branchBadge"));
    // One colour drives the badge: green when editable, the secondary colour when read-only. It is
    // used for the icon, the text and a 10 % background.
    const QColor color = isEditable ? tintColor(Tint::green) : secondaryColor();
    badge->setStyleSheet(QStringLiteral("QFrame#branchBadge { background: %1; border-radius: 4px; }").arg(rgba(color, 0.1)));
    auto* b = new QHBoxLayout(badge);
    b->setContentsMargins(8, 4, 8, 4);
    b->setSpacing(4);
    auto* icon = new QLabel(badge);
    icon->setPixmap(symbolPixmap(isEditable ? "pencil" : "eye", 12, color));
    b->addWidget(icon);
    auto* label = styled(new QLabel(isEditable ? QStringLiteral("Editable") : QStringLiteral("Read-only"), badge), 0.85, false);
    label->setObjectName(QStringLiteral("badgeText"));
    // The text colour is set through the palette; the badge's stylesheet sets only the frame's
    // background.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    b->addWidget(label);
    h->addWidget(badge);
}

// ---- BranchPreviewView ----

BranchPreviewView::BranchPreviewView(ProjectState state, double pixelsPerSecond, QWidget* parent)
    : QWidget(parent)
    , pixelsPerSecond_(pixelsPerSecond) {
    setObjectName(QStringLiteral("branchPreviewTimeline"));
    setState(std::move(state));
}

void BranchPreviewView::setState(ProjectState state) {
    // Lanes are computed in pixels at this view's scale. The fixed height follows the lane count,
    // so the enclosing layout sizes the page from it.
    lanes_ = previewLanes(state, pixelsPerSecond_);
    setFixedHeight(static_cast<int>(previewAreaHeight(lanes_.size())));
    updateGeometry();
    update();
}

void BranchPreviewView::setPlayheadPosition(double seconds) {
    // An unchanged position skips the repaint.
    if (seconds == playhead_) return;
    playhead_ = seconds;
    update();
}

// Only the width differs between the hints; the height always follows the lanes.
QSize BranchPreviewView::sizeHint() const {
    return {400, static_cast<int>(previewAreaHeight(lanes_.size()))};
}

QSize BranchPreviewView::minimumSizeHint() const {
    return {100, static_cast<int>(previewAreaHeight(lanes_.size()))};
}

void BranchPreviewView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath clip;
    clip.addRoundedRect(area, 8, 8);
    // Clipping to the rounded rect keeps lane fills and clips inside the corners. Clipping is
    // switched off again before the border so the stroke is not cut.
    p.setClipPath(clip);
    const QColor secondary = secondaryColor();
    p.fillRect(rect(), alpha(secondary, 0.1));
    QFont caption = font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    const QFontMetrics fm(caption);
    p.setFont(caption);
    for (const PreviewLane& lane : lanes_) {
        // The loop stops at the first lane below the widget, so later lanes are taken to lie lower
        // still.
        if (lane.y > height()) break;
        p.fillRect(QRectF(0, lane.y, width(), previewLaneHeight), alpha(secondary, 0.05));
        // Track names are elided to half the width, and never to less than 20 px.
        const QString name = fm.elidedText(text(lane.track.name), Qt::ElideRight, std::max(20, width() / 2));
        const QRectF label(4, lane.y + 4, fm.horizontalAdvance(name) + 16, fm.height() + 8);
        p.setPen(Qt::NoPen);
        p.setBrush(alpha(secondary, 0.1));
        p.drawRoundedRect(label, 4, 4);
        p.setPen(secondary);
        p.drawText(label, Qt::AlignCenter, name);
        for (const PreviewClip& c : lane.clips) {
            // The same early stop applies to clips by x within a lane.
            if (c.x > width()) break;
            const QRectF r(c.x, c.y, c.width, c.height);
            const bool muted = c.clip.isMuted;
            // Muted clips are drawn gray; all others blue.
            p.setBrush(muted ? alpha(tintColor(Tint::gray), 0.3) : alpha(tintColor(Tint::blue), 0.4));
            p.setPen(QPen(muted ? alpha(tintColor(Tint::gray), 0.5) : alpha(tintColor(Tint::blue), 0.6), 1));
            p.drawRoundedRect(r, 4, 4);
        }
    }
    // Seconds become pixels at the lanes' scale: 2.5 s at 40 px/s gives x = 100.
    const double x = playhead_ * pixelsPerSecond_;
    p.setPen(QPen(tintColor(Tint::red), 1));
    p.drawLine(QPointF(x, 0), QPointF(x, height()));
    p.setClipping(false);
    p.setPen(QPen(alpha(secondary, 0.2), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(area, 8, 8);
}

// ---- BranchPreviewDetailView ----

BranchPreviewDetailView::BranchPreviewDetailView(ProjectState state, double tempo, std::filesystem::path songFolder,
                                                 QWidget* parent)
    : BranchPreviewDetailView(std::move(state), tempo, std::move(songFolder), AudioOutput::shared(), parent) {}

// The given output feeds the owned player; the shorter constructor passes AudioOutput::shared().
BranchPreviewDetailView::BranchPreviewDetailView(ProjectState state, double tempo, std::filesystem::path songFolder,
                                                 AudioOutput& output, QWidget* parent)
    : QWidget(parent)
    , state_(std::move(state))
    , tempo_(tempo)
    , songFolder_(std::move(songFolder))
    , player_(std::make_unique<AudioPlaybackService>(output)) {
    setObjectName(QStringLiteral("branchPreviewDetail"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget(scroll);
    // content_ is the layout that build() empties and refills; the scroll area owns the page it
    // sits on.
    content_ = new QVBoxLayout(page);
    content_->setContentsMargins(16, 16, 16, 16);
    content_->setSpacing(16);
    scroll->setWidget(page);
    outer->addWidget(scroll);
    build();
}

BranchPreviewDetailView::~BranchPreviewDetailView() {
    // The timer stops first so no poll reaches the player during teardown; then playback stops.
    stopTimer();
    if (player_) player_->stop();
}

// The playback flags are kept; build ends with refreshTransport, which shows them on the newly
// built controls.
void BranchPreviewDetailView::setInputs(ProjectState state, double tempo) {
    state_ = std::move(state);
    tempo_ = tempo;
    build();
}

void BranchPreviewDetailView::build() {
    // play_, position_, error_ and timeline_ point into the widgets deleted here. Each is assigned
    // again below before refreshTransport reads it. Items without a widget, such as the stretch,
    // are deleted through the item.
    while (QLayoutItem* item = content_->takeAt(0)) {
        delete item->widget(); // never called from inside one of these widgets
        delete item;
    }
    QWidget* page = content_->parentWidget();
    // The title is the song's name, or "Branch Preview" when the state has no song.
    auto* title = styled(new ElidedLabel(state_.song ? text(state_.song->name) : QStringLiteral("Branch Preview"), page),
                         1.8, false, QFont::Bold);
    title->setObjectName(QStringLiteral("previewTitle"));
    content_->addWidget(title);
    auto* tempo = styled(new QLabel(text(tempoText(tempo_)), page), 1.3, true);
    tempo->setObjectName(QStringLiteral("previewTempo"));
    content_->addWidget(tempo);
    content_->addWidget(divider(page));

    auto* transport = new QWidget(page);
    auto* t = new QHBoxLayout(transport);
    t->setContentsMargins(0, 4, 0, 4);
    t->setSpacing(12);
    auto* stop = new RoundButton(RoundButton::Kind::stop, transport);
    stop->setObjectName(QStringLiteral("previewStop"));
    auto* play = new RoundButton(RoundButton::Kind::playPause, transport);
    play->setObjectName(QStringLiteral("previewPlayPause"));
    // Play is disabled when the state has nothing to preview; stop always stays enabled.
    play->setEnabled(hasPreviewMaterial(state_));
    // play_ is always a RoundButton made here, which refreshTransport's static_cast relies on.
    play_ = play;
    position_ = styled(new QLabel(transport), 1.0, true);
    position_->setObjectName(QStringLiteral("previewPosition"));
    QFont mono = position_->font();
    mono.setFamily(QStringLiteral("monospace"));
    position_->setFont(mono);
    error_ = styled(new QLabel(transport), 0.85, false);
    error_->setObjectName(QStringLiteral("previewError"));
    // Plain text shows exception messages literally.
    error_->setTextFormat(Qt::PlainText);
    QPalette red = error_->palette();
    red.setColor(QPalette::WindowText, tintColor(Tint::red));
    error_->setPalette(red);
    t->addWidget(stop);
    t->addWidget(play);
    t->addWidget(position_);
    t->addStretch(1);
    t->addWidget(error_);
    content_->addWidget(transport);
    connect(stop, &QPushButton::clicked, this, [this] { stopPreviewPlayback(); });
    connect(play, &QPushButton::clicked, this, [this] { togglePreviewPlayback(); });
    content_->addWidget(divider(page));

    // The lane count in the header and the timeline below both use 40 px per second.
    const auto lanes = previewLanes(state_, 40);
    auto* header = styled(new QLabel(QStringLiteral("Tracks (%1)").arg(lanes.size()), page), 1.05, false, QFont::DemiBold);
    header->setObjectName(QStringLiteral("previewTracksHeader"));
    content_->addWidget(header);
    // Without lanes timeline_ stays null, and refreshTransport then skips the playhead.
    timeline_ = nullptr;
    if (!lanes.empty()) {
        timeline_ = new BranchPreviewView(state_, 40, page);
        content_->addWidget(timeline_);
    } else {
        auto* none = styled(new QLabel(QStringLiteral("No tracks on this branch."), page), 1.0, true);
        none->setObjectName(QStringLiteral("noPreviewTracks"));
        none->setAlignment(Qt::AlignCenter);
        none->setContentsMargins(0, 40, 0, 40);
        content_->addWidget(none);
    }
    content_->addWidget(divider(page));

    auto* list = new QWidget(page);
    list->setObjectName(QStringLiteral("previewTrackList"));
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);
    // The list copy is sorted by track order while the timeline keeps lane order. The stable sort
    // preserves lane order among equal orders.
    auto ordered = lanes;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const PreviewLane& a, const PreviewLane& b) { return a.track.order < b.track.order; });
    for (const PreviewLane& lane : ordered) {
        auto* row = new QHBoxLayout();
        row->setContentsMargins(0, 4, 0, 4);
        auto* number = styled(new QLabel(text(previewTrackNumber(lane.track)), list), 1.0, true);
        number->setFixedWidth(24);
        row->addWidget(number);
        row->addWidget(styled(new ElidedLabel(text(lane.track.name), list), 1.0, false, QFont::Medium), 1);
        row->addWidget(keepWhole(styled(new QLabel(text(previewVolumeText(lane.track)), list), 0.85, true)));
        rows->addLayout(row);
    }
    content_->addWidget(list);
    content_->addStretch(1);
    refreshTransport();
}

void BranchPreviewDetailView::refreshTransport() {
    static_cast<RoundButton*>(play_)->setPlaying(isPlaying_);
    position_->setText(text(formatPreviewTime(playbackPosition_)));
    error_->setText(playbackError_ ? text(*playbackError_) : QString());
    // The error label is hidden whenever there is no error.
    error_->setVisible(playbackError_.has_value());
    if (timeline_) timeline_->setPlayheadPosition(playbackPosition_);
}

void BranchPreviewDetailView::togglePreviewPlayback() {
    if (isPlaying_)
        pausePreviewPlayback();
    else
        startPreviewPlayback();
}

void BranchPreviewDetailView::startPreviewPlayback() {
    // Each start clears the previous error.
    playbackError_.reset();
    const auto tracks = previewTracks(state_);
    // With no tracks, an error is shown and the player is left untouched.
    if (tracks.empty()) {
        playbackError_ = "No audio to play";
        refreshTransport();
        return;
    }
    try {
        // Tracks are loaded again on every start, including a resume after a pause.
        player_->loadTracks(songFolder_, tracks, {});
        player_->play();
    } catch (const std::exception& e) {
        // On failure the exception's text is shown, and the view is left not playing with no
        // timer.
        playbackError_ = e.what();
        isPlaying_ = false;
        stopTimer();
        refreshTransport();
        return;
    }
    isPlaying_ = true;
    // The old timer is dropped before a new one is made, so at most one timer polls the player.
    stopTimer();
    positionTimer_ = new QTimer(this);
    positionTimer_->setInterval(50);
    // 50 ms gives about 20 position updates a second.
    connect(positionTimer_, &QTimer::timeout, this, [this] { syncPreviewPosition(); });
    positionTimer_->start();
    refreshTransport();
}

void BranchPreviewDetailView::pausePreviewPlayback() {
    // A pause keeps playbackPosition_, so the label and playhead stay where playback paused.
    player_->pause();
    isPlaying_ = false;
    stopTimer();
    refreshTransport();
}

void BranchPreviewDetailView::stopPreviewPlayback() {
    player_->stop();
    isPlaying_ = false;
    // A stop rewinds the display to 0.
    playbackPosition_ = 0;
    stopTimer();
    refreshTransport();
}

void BranchPreviewDetailView::syncPreviewPosition() {
    playbackPosition_ = player_->currentPlaybackPosition();
    // The player stopped by itself, such as at the end of the audio, while the view still thought
    // it was playing. The display rewinds to the start and polling stops.
    if (!player_->isPlaying() && isPlaying_) {
        isPlaying_ = false;
        playbackPosition_ = 0;
        stopTimer();
    }
    refreshTransport();
}

void BranchPreviewDetailView::stopTimer() {
    if (positionTimer_) {
        positionTimer_->stop();
        // deleteLater is used because stopTimer can run inside the timer's own timeout slot
        // through syncPreviewPosition, where an immediate delete would destroy the sender
        // mid-signal.
        positionTimer_->deleteLater();
    }
    positionTimer_ = nullptr;
}

} // namespace qv
