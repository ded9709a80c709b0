// CTemplateDialog: a Qt dialog built from a dialog template, with controls by id and window timers.
#pragma once

#include <QDialog>
#include <QString>

#include <map>
#include <utility>
#include <vector>

#include "res/Resources.h"

namespace vornish::core {

class CTemplateDialog : public QDialog {
public:
    explicit CTemplateDialog(const res::CDialogTemplate& dialogTemplate);
    ~CTemplateDialog() override;

    // Initialises the dialog (OnInitDialog), shows it (unless startHidden) and runs it
    // modally until it is accepted or rejected; returns QDialog::Accepted or
    // QDialog::Rejected.
    int DoModal();

    // The control with this id (the first one for kStaticId), or null.
    QWidget* Item(int id) const;
    void SetItemText(int id, const QString& text);
    QString ItemText(int id) const;
    void EnableItem(int id, bool enable);

    // Window timers by id, as the dialog's timer messages: a timer fires every
    // `milliseconds` until it is killed, and arming an armed id starts it anew.
    void SetTimer(int id, int milliseconds);
    void KillTimer(int id);
    bool IsTimerArmed(int id) const;

    // Dialog units to pixels with the dialog font's metrics.
    int UnitsToPixelsX(int units) const { return units * baseUnitX / 4; }
    int UnitsToPixelsY(int units) const { return units * baseUnitY / 8; }

    // Sends a close request through the event queue, as a posted close message does.
    void PostClose();

    // Set before DoModal: the modal run starts with the window hidden, and the window
    // is first shown by whatever calls show() later (a placement).
    bool startHidden = false;

protected:
    virtual bool OnInitDialog() { return true; }
    virtual void OnTimer(int id) { (void)id; }

    void timerEvent(QTimerEvent* event) override;
    // A close request is the Cancel command, whether or not the window is shown.
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateControl(const res::CControlTemplate& control);

    int baseUnitX;  // the dialog font's average character width
    int baseUnitY;  // the dialog font's height
    std::vector<std::pair<int, QWidget*>> items;  // in creation (and tab) order
    std::map<int, int> timers;                    // dialog timer id -> Qt timer id
};

}  // namespace vornish::core
