/*
 * Declares process-wide slots for the song screen's hooks, each a reference to one shared object,
 * so a value set once serves every screen. It also declares small builders for labels, fonts,
 * dividers and buttons, and three shared colours.
 */
#pragma once

// Widgets and settings the song screen's parts share; only its own sources include this.

#include <functional>

#include <QColor>
#include <QFont>
#include <QString>

#include "SongDetailView.h"
#include "ui/Symbols.h"

class QFrame;
class QLabel;
class QPushButton;
class QWidget;

namespace qv::songparts {

SongDetailView::TimelineFactory& timelineFactory();
SongDetailView::MasterChainOpener& masterChainOpener();
SongDetailView::CollabSheets& collabSheets();
std::function<bool()>& silentOutputCheck();

extern const QColor orange, red, greenColour;

// A null name leaves the label's object name unset.
QLabel* plain(const QString& text, QWidget* parent, const char* name = nullptr);
QLabel* secondary(QLabel* label);
QLabel* coloured(QLabel* label, const QColor& colour);
QFont scaled(QFont f, double factor, bool bold = false);
QFrame* divider(QWidget* parent);
QPushButton* button(const QString& text, Symbol symbol, QWidget* parent, const char* name);

} // namespace qv::songparts
