#pragma once
// The product's logo, the one image that the window and tray icons and the layouts' headers
// show: data/assets/icon.png beside the program, which the build renders from the desktop icon;
// where a tree lacks it (a test program's folder), the same mark drawn. UI thread only.

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace quillmar::ui {

// data/assets beside the running program.
QString assetsFolder();

// The logo from `folder`'s icon.png, else drawn.
QIcon productIcon(const QString& folder = assetsFolder());

// The logo at `size` logical pixels for a display of `ratio` device pixels per logical one.
QPixmap productLogo(int size, qreal ratio);

}  // namespace quillmar::ui
