// CTemplateDialog: controls laid out from dialog units, texts and states by id, timers by id.
#include "app/TemplateDialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QTimerEvent>

#include "res/MainIcon.h"

namespace vornish::core {

namespace {

// Static texts break lines at "\r\n" as well as at "\n".
QString DisplayText(const char16_t* text) { return QString::fromUtf16(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")); }

}  // namespace

CTemplateDialog::CTemplateDialog(const res::CDialogTemplate& t)
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint) {
    QFont font = QApplication::font();
    font.setPointSize(t.pointSize);
    setFont(font);
    // The dialog base units: the average width of the 52 letters, rounded, and the line height.
    const QFontMetrics metrics(font);
    // Dividing by 26 gives twice the average width, and adding 1 before halving rounds it: 364
    // pixels give 14 and then 7, 390 give 15 and then 8.
    baseUnitX = (metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 26 + 1) / 2;
    baseUnitY = metrics.height();

    setObjectName(QString::number(t.id));
    setWindowTitle(QString::fromUtf16(t.caption));
    // Both base units must be set by now, since the conversions here and in CreateControl use
    // them. With a baseUnitX of 7, 100 units become 700 / 4 = 175 pixels.
    setFixedSize(UnitsToPixelsX(t.cx), UnitsToPixelsY(t.cy));
    for (const res::CControlTemplate& control : t.controls) CreateControl(control);
}

CTemplateDialog::~CTemplateDialog() = default;

// Makes the control as a child of the dialog, which therefore owns and deletes it; items only
// keeps the pointer for lookups by id.
void CTemplateDialog::CreateControl(const res::CControlTemplate& c) {
    const QRect area(UnitsToPixelsX(c.x), UnitsToPixelsY(c.y), UnitsToPixelsX(c.cx), UnitsToPixelsY(c.cy));
    QWidget* widget = nullptr;
    switch (c.kind) {
    case res::CControlKind::DefaultButton: {
        auto* button = new QPushButton(QString::fromUtf16(c.text), this);
        button->setDefault(true);
        button->setFocusPolicy(Qt::StrongFocus);
        widget = button;
        break;
    }
    case res::CControlKind::Text:
    case res::CControlKind::TextNoPrefix: {
        auto* label = new QLabel(DisplayText(c.text), this);
        // Keeps Qt from guessing the format and reading template text as markup.
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        widget = label;
        break;
    }
    case res::CControlKind::Icon: {
        // An icon control takes the icon's standard size, whatever the template says.
        auto* label = new QLabel(this);
        label->setPixmap(res::DrawMainIcon(32));
        widget = label;
        break;
    }
    }
    widget->setGeometry(c.kind == res::CControlKind::Icon ? QRect(area.topLeft(), QSize(32, 32)) : area);
    // Static controls share one id, so it would not identify them as an object name. They still
    // enter items, where Item finds the first.
    if (c.id != res::kStaticId) widget->setObjectName(QString::number(c.id));
    items.emplace_back(c.id, widget);
}

// OnInitDialog runs before any event loop of this dialog and its result is ignored, so a dialog
// that wants to end from there uses PostClose, whose request waits until the loop runs.
int CTemplateDialog::DoModal() {
    OnInitDialog();
    if (!startHidden) return exec();
    // exec() would show the window: the same modal run without showing it.
    setWindowModality(Qt::ApplicationModal);
    // accept and reject both emit finished, which quits this loop. The modality is set beforehand
    // so that a later show() brings the window up as modal.
    QEventLoop loop;
    connect(this, &QDialog::finished, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::DialogExec);
    return result();
}

QWidget* CTemplateDialog::Item(int id) const {
    for (const auto& [itemId, widget] : items)
        if (itemId == id) return widget;
    return nullptr;
}

// An unknown id gives a null widget, both casts then fail and nothing happens. An icon control is
// a label too, so setting its text replaces the picture.
void CTemplateDialog::SetItemText(int id, const QString& text) {
    QWidget* widget = Item(id);
    if (auto* label = qobject_cast<QLabel*>(widget)) label->setText(text);
    else if (auto* button = qobject_cast<QPushButton*>(widget)) button->setText(text);
}

QString CTemplateDialog::ItemText(int id) const {
    QWidget* widget = Item(id);
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
    if (auto* button = qobject_cast<QPushButton*>(widget)) return button->text();
    return {};
}

void CTemplateDialog::EnableItem(int id, bool enable) {
    if (QWidget* widget = Item(id)) widget->setEnabled(enable);
}

// The old Qt timer must be killed before its entry is overwritten; otherwise it would keep firing
// with an id that timers no longer holds, and KillTimer could not reach it.
void CTemplateDialog::SetTimer(int id, int milliseconds) {
    KillTimer(id);
    timers[id] = startTimer(milliseconds);
}

void CTemplateDialog::KillTimer(int id) {
    const auto it = timers.find(id);
    if (it == timers.end()) return;
    killTimer(it->second);
    timers.erase(it);
}

bool CTemplateDialog::IsTimerArmed(int id) const { return timers.contains(id); }

void CTemplateDialog::PostClose() {
    // With this as the context object, a request still queued when the dialog is destroyed is
    // dropped.
    QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
}

// Qt reports its own timer id while the map is keyed by the dialog's, so the entry is searched by
// value. Timers not armed through SetTimer go on to QDialog.
void CTemplateDialog::timerEvent(QTimerEvent* event) {
    for (const auto& [id, qtId] : timers) {
        if (qtId == event->timerId()) {
            OnTimer(id);  // may arm and kill timers, so `timers` is not touched after it
            return;
        }
    }
    QDialog::timerEvent(event);
}

// QDialog's own handler rejects only a visible dialog, so a modal run that is still hidden would
// not end on a close request; calling reject directly emits finished in both cases.
void CTemplateDialog::closeEvent(QCloseEvent* event) {
    reject();
    event->accept();
}

}  // namespace vornish::core
