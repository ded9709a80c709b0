// Window placement by instance number, and the picture of a minimised window.
#pragma once

namespace vornish::core {

struct CWindowRect {
    int left, top, right, bottom;  // the window rectangle on the screen, frame included
};

struct CScreenPoint {
    int x, y;
};

// Where the frame's top-left corner goes so that four windows of one size, all
// created at one position, tile a 2 x 2 block: instance 0 top left, 1 bottom left,
// 2 top right, 3 bottom right; the block starts 220 pixels left of and 120 above
// the creation position. Any other index is placed like instance 0.
constexpr CScreenPoint PlacedTopLeft(int instanceIndex, CWindowRect r) {
    CScreenPoint corner{r.left, r.top};
    switch (instanceIndex) {
    case 1: corner = {r.left, r.bottom}; break;
    case 2: corner = {r.right, r.top}; break;
    case 3: corner = {r.right, r.bottom}; break;
    default: break;
    }
    return {corner.x - 220, corner.y - 120};
}

// Top-left of the icon drawn centred in a minimised window's client area.
constexpr CScreenPoint CentredIconTopLeft(int clientWidth, int clientHeight, int iconWidth, int iconHeight) {
    return {(clientWidth - iconWidth + 1) / 2, (clientHeight - iconHeight + 1) / 2};
}

}  // namespace vornish::core
