// Asking an X11 window manager for the frame it will give a window that is not mapped yet.
#pragma once

class QWindow;

namespace vornish::core {

// Sends _NET_REQUEST_FRAME_EXTENTS for `window` (its native window must exist), so that
// the window manager sets _NET_FRAME_EXTENTS on it before it is ever mapped; the
// platform window's frame margins then give the frame. False when the platform is
// not X11 or the window manager does not offer the request.
bool RequestFrameExtents(QWindow& window);

}  // namespace vornish::core
