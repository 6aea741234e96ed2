#pragma once

#include <QImage>
#include <QString>

// Why the picture of the launcher window does not show its web address whole; empty when it
// does. Whatever address the build sets, the line ends inside the window with a margin to
// spare: an address cut off at the window's edge leaves text up to the edge.
QString webAddressProblem(const QImage &launcherWindow);
