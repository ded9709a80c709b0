// CAboutDlg: template 100 with its OK button wired to accept.
#include "app/AboutDlg.h"

#include <QPushButton>

namespace vornish::core {

CAboutDlg::CAboutDlg() : CTemplateDialog(res::kAboutDialog) {
    connect(static_cast<QPushButton*>(Item(res::kExitButton)), &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace vornish::core
