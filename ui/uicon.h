#pragma once
// The program's icon, for its windows and its tray entry.

#include <QIcon>

// The SVG where Qt draws SVG, with PNG renderings of it at the usual sizes
// (16 to 256 pixels) beside it, so that the icon is never empty: Qt built
// without its SVG plugin (the Windows build) shows the PNGs.
QIcon VelmoraIcon();
// The same with a mark that says something is unread (the tray shows it).
QIcon VelmoraUnreadIcon();

// Whether the icon draws anything at tray size. An icon made from a file
// that Qt cannot read is not null, yet it has no picture: a tray entry with
// it is invisible (Windows leaves it out altogether).
bool IconHasPicture(const QIcon& icon);
