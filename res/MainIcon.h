// Icon 128, the program's icon: drawn at 16, 32 and 48 pixels.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace vornish::core {

namespace res {

// One picture of the icon, size x size pixels (16, 32 and 48 are drawn to the pixel grid).
QPixmap DrawMainIcon(int size);

// The icon with its three pictures, as the window icon and the About box use it.
QIcon LoadMainIcon();

}  // namespace res

}  // namespace vornish::core
