// The program's resources: dialog templates 100 and 102, string 101 and the ids of icon 128.
//
// Positions and sizes are in dialog units: a quarter of the dialog font's average
// character width across, an eighth of its height down. A template's size is that
// of the dialog's client area. Controls are listed in creation order, which is also
// the tab order.
#pragma once

#include <span>

#include "res/DialogIds.h"

namespace vornish::core {

namespace res {

inline constexpr int kAboutTemplate = 100;
inline constexpr int kAboutString = 101;
inline constexpr int kMainTemplate = 102;
inline constexpr int kMainIcon = 128;

enum class CControlKind {
    DefaultButton,   // default push button, tab stop
    Text,            // left-aligned static text; '&' marks nothing in our texts
    TextNoPrefix,    // the same, '&' shown as it is
    Icon,            // icon 128 at its standard size
};

struct CControlTemplate {
    int id;
    CControlKind kind;
    const char16_t* text;  // null for the icon
    int x, y, cx, cy;
};

struct CDialogTemplate {
    int id;
    const char16_t* caption;
    int cx, cy;
    int pointSize;  // of the dialog font, the system's sans-serif dialog face
    std::span<const CControlTemplate> controls;
};

inline constexpr CControlTemplate kMainControls[] = {
    {kExitButton, CControlKind::DefaultButton, u"&Exit", 189, 88, 50, 16},
    {kStaticId, CControlKind::Text, u"Heap Status:", 7, 7, 45, 15},
    {kStatusText, CControlKind::Text, u"Testing performance, please wait...", 54, 7, 185, 15},
    {kStaticId, CControlKind::Text, u"Free:", 7, 24, 45, 15},
    {kFreeText, CControlKind::Text, u"0", 54, 24, 185, 15},
    {kLineLabel1, CControlKind::Text, u"Instance# 1:", 7, 41, 45, 15},
    {kMessageLine1, CControlKind::Text, u"0", 54, 41, 185, 15},
    {kLineLabel2, CControlKind::Text, u"Instance# 2:", 7, 57, 45, 15},
    {kMessageLine2, CControlKind::Text, u"0", 54, 57, 185, 15},
    {kLineLabel3, CControlKind::Text, u"Instance# 3:", 7, 72, 45, 15},
    {kMessageLine3, CControlKind::Text, u"0", 54, 72, 185, 15},
};

// The About box's texts, also printed by --help.
inline constexpr const char16_t* kAboutTitleText = u"Shared Vornish Version 1.0";
inline constexpr const char16_t* kUsageLabelText = u"Usage:";
inline constexpr const char16_t* kUsageText =
    u"vornish /t:   Test without locking\r\n"
    u"vornish /tc:  Test with CRITICAL_SECTION locking\r\n"
    u"vornish /tm: Test with MUTEX locking";

inline constexpr CControlTemplate kAboutControls[] = {
    {kStaticId, CControlKind::Icon, nullptr, 11, 17, 20, 20},
    {kStaticId, CControlKind::TextNoPrefix, kAboutTitleText, 40, 10, 119, 8},
    {kExitButton, CControlKind::DefaultButton, u"OK", 166, 89, 50, 16},
    {kStaticId, CControlKind::Text, kUsageText, 19, 51, 197, 34},
    {kStaticId, CControlKind::Text, kUsageLabelText, 19, 42, 61, 10},
};

inline constexpr CDialogTemplate kMainDialog = {kMainTemplate, u"Vornish", 246, 112, 8, kMainControls};
inline constexpr CDialogTemplate kAboutDialog = {kAboutTemplate, u"About Vornish", 223, 112, 8, kAboutControls};

// The string table: the text of a string id, or an empty text for an unknown id.
constexpr const char16_t* LoadString(int id) { return id == kAboutString ? u"&About vornish..." : u""; }

}  // namespace res

}  // namespace vornish::core
