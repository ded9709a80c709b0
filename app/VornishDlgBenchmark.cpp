// CVornishDlg's benchmark run: progress between rounds and the result box.
#include <QCoreApplication>
#include <QMessageBox>

#include <cstdio>

#include "app/VornishDlg.h"
#include "group/WideText.h"

namespace vornish::core {

void CVornishDlg::RunBenchmark() {
    EnableItem(res::kExitButton, false);
    textBuffer[0] = 0;
    uint32_t mallocTotal = 0;
    uint32_t heapTotal = 0;
    const uint32_t rounds = heapTest.Run(*this, mallocTotal, heapTotal);
    // Average milliseconds per pass, the remainder dropped.
    const uint32_t mallocAverage = rounds ? mallocTotal / rounds : 0;
    const uint32_t heapAverage = rounds ? heapTotal / rounds : 0;
    FormatWide(textBuffer, kTextBufferSize, "malloc = %d, heap = %d\n", static_cast<int>(mallocAverage),
               static_cast<int>(heapAverage));

    QMessageBox box(QMessageBox::Information, tr("Time taken"), QString::fromUtf16(textBuffer), QMessageBox::Ok, this);
    // For runs without anyone at the screen (scripts/demo-headless.sh): the box's text
    // also goes to the standard output.
    if (qEnvironmentVariableIntValue("VORNISH_PRINT_RESULT") == 1) {
        std::fputs(QString::fromUtf16(textBuffer).toLocal8Bit().constData(), stdout);
        std::fflush(stdout);
    }
    box.exec();
    EnableItem(res::kExitButton, true);
}

void CVornishDlg::ShowProgress() {
    size_t end = 0;
    while (textBuffer[end]) ++end;
    if (end + 2 < kTextBufferSize) {
        textBuffer[end] = u'.';
        textBuffer[end + 1] = u'.';
        textBuffer[end + 2] = 0;
    }
    SetItemText(res::kFreeText, QString::number(currentHeap->header->freeBytes));
    const QString dots = QString::fromUtf16(textBuffer);
    for (int id : res::kMessageLines) SetItemText(id, dots);
}

void CVornishDlg::ProcessPendingEvents() { QCoreApplication::processEvents(); }

}  // namespace vornish::core
