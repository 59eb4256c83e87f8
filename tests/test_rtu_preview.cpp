#include "rtu_preview.h"

#include <QtTest>

Q_DECLARE_METATYPE(std::vector<int>)

class TestRtuPreview : public QObject {
    Q_OBJECT

private slots:
    void crc_matches_published_values_data() {
        QTest::addColumn<std::vector<int>>("bytes");
        QTest::addColumn<std::vector<int>>("crc");
        // The check value of CRC-16/MODBUS: the ASCII digits 1 to 9.
        QTest::newRow("check value")
            << std::vector<int>{'1', '2', '3', '4', '5', '6', '7', '8', '9'}
            << std::vector<int>{0x37, 0x4B};
        QTest::newRow("empty") << std::vector<int>{} << std::vector<int>{0xFF, 0xFF};
        QTest::newRow("read 1/0/10")
            << std::vector<int>{1, 3, 0, 0, 0, 10} << std::vector<int>{0xC5, 0xCD};
    }
    void crc_matches_published_values() {
        QFETCH(std::vector<int>, bytes);
        QFETCH(std::vector<int>, crc);
        QCOMPARE(calculate_crc16(bytes), crc);
    }

    void previews_render_frames_data() {
        QTest::addColumn<int>("function");
        QTest::addColumn<int>("slave");
        QTest::addColumn<int>("address");
        QTest::addColumn<qint64>("second");
        QTest::addColumn<QString>("expected");
        QTest::newRow("read 1, 0, 10") << 3 << 1 << 0 << qint64(10) << "01 03 00 00 00 0a c5 cd";
        QTest::newRow("read 17, 006B, 3")
            << 3 << 17 << 0x6B << qint64(3) << "11 03 00 6b 00 03 76 87";
        QTest::newRow("read FFFF, 1")
            << 3 << 247 << 0xFFFF << qint64(1) << "f7 03 ff ff 00 01 90 b8";
        QTest::newRow("write 0 := 1") << 6 << 1 << 0 << qint64(1) << "01 06 00 00 00 01 48 0a";
        QTest::newRow("write 0010 := 1")
            << 6 << 1 << 0x10 << qint64(1) << "01 06 00 10 00 01 49 cf";
        // Only the low 16 bits of a value fit the frame.
        QTest::newRow("write -1") << 6 << 1 << 0 << qint64(-1) << "01 06 00 00 ff ff 88 7a";
        QTest::newRow("write 70000") << 6 << 1 << 0 << qint64(70000) << "01 06 00 00 11 70 84 7e";
        // A slave number outside a byte stays unmasked, in the frame and in the
        // CRC: its high bits enter the sum as they are (-5 with all of its
        // sign bits), so its CRC differs from that of the byte it would wrap to.
        QTest::newRow("slave 256") << 3 << 256 << 0 << qint64(1) << "100 03 00 00 00 01 b8 1b";
        QTest::newRow("slave -5") << 3 << -5 << 0 << qint64(1) << "-05 03 00 00 00 01 7a 2f";
    }
    void previews_render_frames() {
        QFETCH(int, function);
        QFETCH(int, slave);
        QFETCH(int, address);
        QFETCH(qint64, second);
        QFETCH(QString, expected);
        const auto frame = function == 3 ? build_read_request(slave, address, int(second))
                                         : build_write_request(slave, address, second);
        QCOMPARE(format_frame(frame), expected);
    }
};

QTEST_APPLESS_MAIN(TestRtuPreview)
#include "test_rtu_preview.moc"
