// The command line's switch: spellings, case, dashes, extra letters and extra arguments.
#include <QtTest>

#include "app/CommandLine.h"

namespace vornish::core {

// Feeds argument lists to ParseCommandLine and compares the mode and the benchmark flag it
// returns. Choice_data supplies rows, Choice runs once for each, and the last test passes a list
// that lacks even a program name. Together they fix the rules: only the first argument counts, it
// is matched whole and without regard to case, and whatever is not recognised gives mode 2 without
// a benchmark.
class CommandLineTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void Choice_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("benchmark");
        QTest::newRow("no argument") << QStringList{} << 2 << false;
        QTest::newRow("empty argument") << QStringList{""} << 2 << false;
        QTest::newRow("/t") << QStringList{"/t"} << 0 << true;
        QTest::newRow("/T") << QStringList{"/T"} << 0 << true;
        QTest::newRow("/tc") << QStringList{"/tc"} << 1 << true;
        QTest::newRow("/TC") << QStringList{"/TC"} << 1 << true;
        QTest::newRow("/tC") << QStringList{"/tC"} << 1 << true;
        // Mode 2 is also the fallback for an unknown switch, so only the benchmark flag tells the
        // two apart.
        QTest::newRow("/tm") << QStringList{"/tm"} << 2 << true;
        QTest::newRow("/Tm") << QStringList{"/Tm"} << 2 << true;
        QTest::newRow("dash -t") << QStringList{"-t"} << 2 << false;
        QTest::newRow("dash -tc") << QStringList{"-tc"} << 2 << false;
        QTest::newRow("no slash t") << QStringList{"t"} << 2 << false;
        QTest::newRow("no slash tm") << QStringList{"tm"} << 2 << false;
        QTest::newRow("extra letters /tx") << QStringList{"/tx"} << 2 << false;
        QTest::newRow("extra letters /tcm") << QStringList{"/tcm"} << 2 << false;
        QTest::newRow("trailing blank") << QStringList{"/t "} << 2 << false;
        QTest::newRow("leading blank") << QStringList{" /t"} << 2 << false;
        QTest::newRow("slash alone") << QStringList{"/"} << 2 << false;
        QTest::newRow("non-ASCII") << QStringList{QString::fromUtf16(u"/\u0442")} << 2 << false;
        QTest::newRow("/t then /tm") << QStringList{"/t", "/tm"} << 0 << true;
        QTest::newRow("unknown then /t") << QStringList{"/x", "/t"} << 2 << false;
    }

    void Choice() {
        QFETCH(QStringList, args);
        QFETCH(int, mode);
        QFETCH(bool, benchmark);
        // Element 0 is the program name, so the "no argument" row still passes a list of one.
        std::vector<std::u16string> argv{u"vornish"};
        for (const QString& a : args) argv.push_back(a.toStdU16String());
        const CCommandLineChoice choice = ParseCommandLine(argv);
        QCOMPARE(choice.mode, mode);
        QCOMPARE(choice.benchmark, benchmark);
    }

    // With an empty vector the parser must check the size before it reads an element.
    void NoArgumentsAtAllIsTheDemonstration() {
        const CCommandLineChoice choice = ParseCommandLine({});
        QCOMPARE(choice.mode, 2);
        QCOMPARE(choice.benchmark, false);
    }
};

}  // namespace vornish::core

QTEST_APPLESS_MAIN(vornish::core::CommandLineTest)
#include "CommandLineTest.moc"
