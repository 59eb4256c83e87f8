#include "answer_frame.h"
#include "rtu_preview.h"

#include <QtTest>

#include <vector>

using Bytes = std::vector<std::uint8_t>;
using Verdict = AnswerFrame::Verdict;

Q_DECLARE_METATYPE(Bytes)
Q_DECLARE_METATYPE(Verdict)

namespace {

// The bytes with their CRC, low byte first, as a slave sends them.
Bytes framed(Bytes bytes) {
    const auto crc = calculate_crc16(std::vector<int>(bytes.begin(), bytes.end()));
    bytes.push_back(std::uint8_t(crc[0]));
    bytes.push_back(std::uint8_t(crc[1]));
    return bytes;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes cut(Bytes bytes, std::size_t keep) {
    bytes.resize(keep);
    return bytes;
}

} // namespace

// How the link sizes what a slave sent after a request, from the frame's own
// header, once nothing more is coming: what it shows as an answer, and what
// it refuses and why.
class TestAnswerFrame : public QObject {
    Q_OBJECT

private slots:
    void shapes_data() {
        QTest::addColumn<Bytes>("bytes");
        QTest::addColumn<Verdict>("verdict");
        QTest::addColumn<int>("length");
        const Bytes read = framed({1, 3, 6, 0, 0x10, 0, 0x11, 0, 0x12});
        const Bytes write = framed({1, 6, 0, 0x10, 0, 55});
        QTest::newRow("three registers") << read << Verdict::complete << 11;
        QTest::newRow("a write's reply") << write << Verdict::complete << 8;
        // An exception says its length in its function code: five bytes.
        QTest::newRow("exception") << framed({1, 0x83, 2}) << Verdict::complete << 5;
        QTest::newRow("bytes after the frame") << read + Bytes{0, 0xFF} << Verdict::complete << 11;
        QTest::newRow("nothing") << Bytes{} << Verdict::stopped_short << 0;
        QTest::newRow("the address alone") << Bytes{1} << Verdict::stopped_short << 0;
        QTest::newRow("a read cut in its data") << cut(read, 9) << Verdict::stopped_short << 11;
        QTest::newRow("a write cut before its CRC") << cut(write, 6) << Verdict::stopped_short << 8;
        // 2 + 1 + 252 + 2 is one byte past the longest frame.
        QTest::newRow("byte count 252") << Bytes{1, 3, 252} << Verdict::too_long << 257;
        QTest::newRow("byte count 251, all in")
            << framed(Bytes{1, 3, 251} + Bytes(251, 0)) << Verdict::complete << 256;
        Bytes damaged = read;
        damaged[4] ^= 0x01;
        QTest::newRow("a bit flipped") << damaged << Verdict::bad_crc << 11;
        QTest::newRow("another slave") << framed({2, 3, 2, 0, 1}) << Verdict::other_slave << 7;
        Bytes other_damaged = framed({2, 3, 2, 0, 1});
        other_damaged[3] ^= 0xFF;
        QTest::newRow("another slave, CRC unchecked") << other_damaged << Verdict::other_slave << 7;
        // Broadcast passes here; the link refuses it as another slave's.
        QTest::newRow("broadcast") << framed({0, 6, 0, 1, 0, 2}) << Verdict::complete << 8;
        // A function this master never asks for: a byte after it, as
        // libmodbus sizes it.
        QTest::newRow("function 0x2B") << framed({1, 0x2B, 9}) << Verdict::complete << 5;
    }
    void shapes() {
        QFETCH(Bytes, bytes);
        QFETCH(Verdict, verdict);
        QFETCH(int, length);
        const AnswerFrame frame = answer_frame(bytes.data(), bytes.size(), 1);
        QCOMPARE(int(frame.verdict), int(verdict));
        QCOMPARE(int(frame.length), length);
    }
};

QTEST_GUILESS_MAIN(TestAnswerFrame)
#include "test_answer_frame.moc"
