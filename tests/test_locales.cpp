/*
 * Checks that the numbers typed into the window and the timestamps it logs stay in plain ASCII
 * digits under locales that write or group digits otherwise. The validator test stays in this
 * process and swaps Qt's default locale before it builds a window; cleanup puts the default back.
 * The timestamp test needs another system locale, so it starts this same program again with a
 * special argument. main sees that argument and prints a log row instead of running the tests, and
 * the parent then checks the printed text.
 */
#include "sim_fixture.h"
#include "window_probe.h"

#include "integer_text.h"

#include <QApplication>
#include <QLineEdit>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QValidator>

#include <cstdio>

namespace {

// Started with this argument, the program prints the name of its system
// locale and the first log row of a new window, then ends.
const QString print_log_row = QStringLiteral("--print-log-row");

// The parent splits this output at newlines and counts the pieces, so anything more printed to
// standard output here would fail its test.
int print_first_log_row() {
    ModbusClientWindow w;
    w.append_log(QStringLiteral("x"));
    // The row goes out as UTF-8 whatever the locale, because the parent decodes it as UTF-8.
    // Digits outside ASCII would thus arrive as they were logged and be caught there.
    std::printf("%s\n%s\n", qPrintable(QLocale::system().name()),
                shown_rows(w).first().toUtf8().constData());
    return 0;
}

} // namespace

class TestLocales : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<SimFixture> fixture;

private slots:
    void init() { fixture = std::make_unique<SimFixture>(); }
    void cleanup() {
        fixture.reset();
        // The default locale belongs to the whole process. It is restored here because cleanup
        // also runs after a failed check has left the test early.
        QLocale::setDefault(QLocale::system());
    }

    void number_fields_accept_only_what_their_handlers_read_data() {
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("acceptable");
        const QLocale locales[] = {
            QLocale::c(),
            QLocale(QLocale::English, QLocale::UnitedStates),
            QLocale(QLocale::German, QLocale::Germany),
            QLocale(QLocale::French, QLocale::France),
            QLocale(QLocale::Arabic, QLocale::Egypt),
            QLocale(QLocale::Persian, QLocale::Iran),
            QLocale(QLocale::Marathi, QLocale::India),
            QLocale(QLocale::Bengali, QLocale::Bangladesh),
        };
        // 100, 5 and 7 lie inside the range of every field tested, so only their spelling can
        // decide. The grouped forms of 1000 matter most for the send interval, whose range ends at
        // 1000: there a validator that honours group separators would take them.
        const struct {
            const char* input;
            bool acceptable;
        } inputs[] = {
            {"100", true},
            {"+5", true},
            {"007", true},
            {"1,000", false},
            {"1.000", false},
            {"1\u00a0000", false},
            {"1\u202f000", false},
            {"1'000", false},
            {"\u0661\u0660\u0660", false}, // Arabic-Indic 100
            {"\u06f1\u06f0\u06f0", false}, // Persian 100
            {"\u0967\u0966\u0966", false}, // Devanagari 100
            {"\u09e7\u09e6\u09e6", false}, // Bengali 100
            {"\uff11\uff10\uff10", false}, // full-width 100
        };
        for (const QLocale& locale : locales)
            for (const auto& i : inputs)
                QTest::addRow("%s %s", qPrintable(locale.name()), i.input)
                    << locale << QString::fromUtf8(i.input) << i.acceptable;
    }
    void number_fields_accept_only_what_their_handlers_read() {
        QFETCH(QLocale, locale);
        QFETCH(QString, input);
        QFETCH(bool, acceptable);
        // Set before the window is built, so that a validator made with the default locale gets
        // this one.
        QLocale::setDefault(locale);
        ModbusClientWindow w;
        for (const char* name :
             {"addr_input", "count_input", "write_count_input", "interval_input"}) {
            const QValidator* validator = child<QLineEdit>(w, name)->validator();
            QVERIFY2(validator, name);
            // validate() may change the text and the position it is given, so each field gets a
            // fresh copy.
            QString text = input;
            int position = 0;
            const bool accepted = validator->validate(text, position) == QValidator::Acceptable;
            QVERIFY2(accepted == acceptable, name);
            // The check goes one way: text the validator lets through must also parse.
            if (accepted)
                QVERIFY2(IntegerText::parse_decimal(text), name);
        }
    }

    void timestamps_use_ascii_digits_data() {
        QTest::addColumn<QString>("locale");
        for (const char* locale : {"C", "en_US.UTF-8", "de_DE.UTF-8", "ar_EG.UTF-8", "fa_IR.UTF-8",
                                   "mr_IN.UTF-8", "bn_BD.UTF-8"})
            QTest::newRow(locale) << QString::fromLatin1(locale);
    }
    void timestamps_use_ascii_digits() {
        QFETCH(QString, locale);
        // The system locale is read once per process: each is tried in a
        // process of its own.
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // LC_ALL outranks LANG and the other LC_ variables. LANGUAGE is a separate list of
        // languages that LC_ALL does not replace, so it is removed.
        environment.insert(QStringLiteral("LC_ALL"), locale);
        environment.insert(QStringLiteral("LANG"), locale);
        environment.remove(QStringLiteral("LANGUAGE"));
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {print_log_row});
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitCode(), 0);
        const QStringList lines =
            QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'));
        // Two lines, each ended by a newline, split into three pieces, the last one empty.
        QCOMPARE(lines.size(), 3);
        // The child did run in the locale asked for.
        QCOMPARE(lines[0], locale.section(QLatin1Char('.'), 0, 0));
        static const QRegularExpression ascii_stamp(
            QStringLiteral("^\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\] x$"));
        QVERIFY2(ascii_stamp.match(lines[1]).hasMatch(), qPrintable(lines[1]));
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // value(1) is an empty string when no argument was given, so a plain run goes on to the tests.
    // The application object must exist first, since the printing branch builds a window too.
    if (app.arguments().value(1) == print_log_row)
        return print_first_log_row();
    TestLocales test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_locales.moc"
