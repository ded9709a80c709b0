// CAboutDlg: the About box (template 100): the icon, the version and the usage text.
#pragma once

#include "app/TemplateDialog.h"

namespace vornish::core {

class CAboutDlg : public CTemplateDialog {
public:
    CAboutDlg();  // closes with its OK button or the Escape key
};

}  // namespace vornish::core
