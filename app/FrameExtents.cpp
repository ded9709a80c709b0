// The _NET_REQUEST_FRAME_EXTENTS client message of the EWMH, sent on Qt's xcb connection.
#include "app/FrameExtents.h"

#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace vornish::core {

namespace {

// Yields XCB_ATOM_NONE when the server gives no reply. The request creates a missing atom
// (only_if_exists is 0), so a valid result does not show that a window manager knows the name;
// Supported answers that.
xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
    // xcb hands the reply over as malloc memory that the caller owns, hence std::free as the
    // deleter.
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(c, cookie, nullptr),
                                                                                &std::free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// Whether the root window's _NET_SUPPORTED lists `atom`.
bool Supported(xcb_connection_t* c, xcb_window_t root, xcb_atom_t atom) {
    const xcb_atom_t supported = Atom(c, "_NET_SUPPORTED");
    // The length counts 32-bit units, so up to 4096 atoms are read.
    const xcb_get_property_cookie_t cookie = xcb_get_property(c, 0, root, supported, XCB_ATOM_ATOM, 0, 4096);
    const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(xcb_get_property_reply(c, cookie, nullptr),
                                                                                 &std::free);
    // A property that does not exist comes back with format 0, so a root window without the list
    // ends here too.
    if (!reply || reply->format != 32) return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    // The value length is in bytes and an atom takes four: 240 bytes hold 60 atoms.
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    for (int i = 0; i < count; ++i)
        if (atoms[i] == atom) return true;
    return false;
}

}  // namespace

bool RequestFrameExtents(QWindow& window) {
    const auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c) return false;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_atom_t request = Atom(c, "_NET_REQUEST_FRAME_EXTENTS");
    if (!screen || request == XCB_ATOM_NONE || !Supported(c, screen->root, request)) return false;

    xcb_client_message_event_t message = {};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = static_cast<xcb_window_t>(window.winId());
    message.type = request;
    // The message names the window but goes to the root with the substructure masks, because the
    // window manager selects those events there.
    xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    // xcb buffers requests, so without the flush the message could stay in the process. No answer
    // is awaited: true means sent, and the margins arrive later through Qt's event handling.
    xcb_flush(c);
    return true;
}

}  // namespace vornish::core
