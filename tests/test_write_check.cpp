#include "write_check.h"

#include <QtTest>

namespace {

enum class Back { value, exception, only_echo, nothing };

} // namespace

Q_DECLARE_METATYPE(Back)

// What reading a written register back settles of a write whose only reply
// was a copy of its request.
class TestWriteCheck : public QObject {
    Q_OBJECT

private slots:
    void the_read_back_settles_the_write_data() {
        QTest::addColumn<bool>("own_copy");
        QTest::addColumn<Back>("back");
        QTest::addColumn<bool>("echoed");
        // The line has shown, the read-back with a read before it, that it
        // has no echo.
        QTest::addColumn<bool>("echo_free");
        QTest::addColumn<int>("read_value");
        QTest::addColumn<QString>("expected"); // a failure's kind, or "confirmed"
        QTest::addColumn<QString>("told");     // in the remark or the failure

        // 55 is written to register 0010H.
        QTest::newRow("no echo, the value")
            << true << Back::value << false << true << 55 << "confirmed"
            << "";
        QTest::newRow("no echo, another value: the copy was the reply")
            << true << Back::value << false << true << 0 << "confirmed"
            << "; it reads back as 0";
        QTest::newRow("no echo, refused: the copy was the reply")
            << true << Back::exception << false << true << 0 << "confirmed"
            << "; the slave refused to read it back (slave 1 answered with exception 2";
        // The read-back alone without an echo may be one whose echo the
        // adapter lost, and the write's copy its echo.
        QTest::newRow("no echo this once, another value")
            << true << Back::value << false << false << 0 << "unconfirmed"
            << "reads back as 0, not 55; the write may have taken effect";
        QTest::newRow("no echo this once, refused")
            << true << Back::exception << false << false << 0 << "unconfirmed"
            << "may have taken effect";
        QTest::newRow("no echo this once, the value")
            << true << Back::value << false << false << 55 << "confirmed"
            << "";
        QTest::newRow("an echo, the value")
            << true << Back::value << true << false << 55 << "confirmed"
            << "reply to the write was not seen";
        QTest::newRow("an echo, another value")
            << true << Back::value << true << false << 54 << "unconfirmed"
            << "reads back as 54, not 55; the write may have taken effect";
        QTest::newRow("an echo, refused")
            << true << Back::exception << true << false << 0 << "unconfirmed"
            << "may have taken effect";
        QTest::newRow("only the read's echo")
            << true << Back::only_echo << true << false << 0 << "no_slave"
            << "most likely nobody answers at that address, and the write was not applied";
        QTest::newRow("nothing at all")
            << true << Back::nothing << false << false << 0 << "unconfirmed"
            << "may have taken effect";
        // A copy in sooner than a wire carries it may have been an earlier
        // write's second reply: only the value confirms.
        QTest::newRow("an earlier reply's copy, no echo, the value")
            << false << Back::value << false << true << 55 << "confirmed"
            << "";
        QTest::newRow("an earlier reply's copy, no echo, another value")
            << false << Back::value << false << true << 7 << "unconfirmed"
            << "reads back as 7, not 55";
        QTest::newRow("an earlier reply's copy, refused")
            << false << Back::exception << false << true << 0 << "unconfirmed"
            << "may have taken effect";
    }
    void the_read_back_settles_the_write() {
        QFETCH(bool, own_copy);
        QFETCH(Back, back);
        QFETCH(bool, echoed);
        QFETCH(bool, echo_free);
        QFETCH(int, read_value);
        QFETCH(QString, expected);
        QFETCH(QString, told);
        ReadBack seen;
        seen.echoed = echoed;
        seen.echo_free = echo_free;
        switch (back) {
        case Back::value:
            seen.value = quint16(read_value);
            break;
        case Back::exception:
            seen.failure = ModbusError(ModbusError::Kind::exception,
                                       QStringLiteral("slave 1 answered with exception 2 "
                                                      "(illegal data address)"),
                                       2);
            break;
        case Back::only_echo:
            seen.failure = ModbusError(ModbusError::Kind::no_answer,
                                       QStringLiteral("no response from slave 1 within 2 s"))
                               .set_came_back(ModbusError::CameBack::only_echo);
            break;
        case Back::nothing:
            seen.failure = ModbusError(ModbusError::Kind::no_answer,
                                       QStringLiteral("no response from slave 1 within 2 s"));
            break;
        }
        const WriteSettled settled = settle_write(0x10, 55, 1, own_copy, seen);
        const QString kind = settled.failure
                                 ? QString::fromLatin1(kind_name(settled.failure->kind()))
                                 : QStringLiteral("confirmed");
        const QString text = settled.failure ? settled.failure->description() : settled.remark;
        QCOMPARE(kind, expected);
        QVERIFY2(text.contains(told), qPrintable(text));
        // Said in words, it is said to the code that wraps the failure too,
        // which must not say it twice.
        if (settled.failure)
            QCOMPARE(settled.failure->may_have_taken_effect(),
                     text.contains(QLatin1String("may have taken effect")));
        if (told.isEmpty() && !settled.failure)
            QCOMPARE(settled.remark, QString());
    }
};

QTEST_GUILESS_MAIN(TestWriteCheck)
#include "test_write_check.moc"
