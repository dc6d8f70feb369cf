// Speed and angle set-points typed into the real window, against a
// pseudo-terminal peer.

#include "support/panel_fixture.hpp"
#include "protocol/entry_number.hpp"

#include <optional>

namespace {

// Far past the 20 digits a 64-bit integer can reach, so a rule that went through a built-in
// integer would overflow. The rows that use these two expect the limit to apply and the digits to
// survive in full.
const std::string long_positive = "99999999999999999999999";
const std::string long_negative = "-99999999999999999999999";

// A full 40-byte reply, so each exchange returns at once.
const Bytes full_reply(40, 0);

// The controller answers a set-point frame once it has come; a refused entry sends none.
std::optional<std::future<Bytes>> answer_if_sent(PtyPeer& peer, const Bytes& wire)
{
    // An empty wire marks a row whose entry must be refused, so there is no frame for the peer to
    // wait for.
    if (wire.empty())
        return std::nullopt;
    // The peer replies after exactly the expected number of bytes. Anything sent beyond them is
    // not part of this answer and is picked up later by on_the_wire.
    return peer.answer(wire.size(), full_reply);
}

// What reached the line: the answered frame, then anything after it.
Bytes on_the_wire(PtyPeer& peer, std::optional<std::future<Bytes>>& answered)
{
    // Waits for the peer's answer and uses the future up, so this may run once per exchange and
    // only after the button was pressed.
    Bytes wire = answered ? answered->get() : Bytes{};
    // Surplus bytes join the result on purpose: a frame sent twice, or one sent for a refused
    // entry, then differs from the expected wire.
    const Bytes more = peer.received();
    wire.insert(wire.end(), more.begin(), more.end());
    return wire;
}

// Without a newline find gives npos, and substr then returns the whole text.
QString first_line(const std::string& text)
{
    return QString::fromStdString(text.substr(0, text.find('\n')));
}

}  // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for its
// namesake. The first pair checks the number rule by direct calls; the others type into the
// window, press the row's button and compare the line, the entry and the console.
class SetpointTest : public QObject {
    Q_OBJECT

private slots:
    void entry_number_rule_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("decimal");
        QTest::addColumn<int>("speed");   // limited to 0..20
        QTest::addColumn<bool>("limited");
        QTest::newRow("plain") << "5" << true << "5" << 5 << false;
        // The sign, the zeros and the surrounding blanks, tab and newline included, are accepted
        // and leave no trace in the decimal form.
        QTest::newRow("signs, zeros and blanks") << " \t+007 \n" << true << "7" << 7 << false;
        // Minus zero becomes plain 0 and does not count as limited, since it is not below the
        // range.
        QTest::newRow("minus zero") << "-0" << true << "0" << 0 << false;
        QTest::newRow("upper edge") << "20" << true << "20" << 20 << false;
        // The decimal form stays 21 while the limited value is 20: reading and limiting are
        // separate steps.
        QTest::newRow("just above") << "21" << true << "21" << 20 << true;
        // 99 has as many digits as 20, so a comparison by length alone would let it through.
        QTest::newRow("same length, greater") << "99" << true << "99" << 20 << true;
        QTest::newRow("negative") << "-3" << true << "-3" << 0 << true;
        QTest::newRow("long positive") << QString::fromStdString(long_positive) << true
                                       << QString::fromStdString(long_positive) << 20 << true;
        QTest::newRow("long negative") << QString::fromStdString(long_negative) << true
                                       << QString::fromStdString(long_negative) << 0 << true;
        // Leading zeros must go before the length is judged; otherwise this 19 would look like a
        // huge number and be limited to 20.
        QTest::newRow("long with leading zeros") << "000000000000000000000000000019" << true << "19" << 19 << false;
        // The last entry is a full-width five, a digit to Unicode but not to this rule. The values
        // after the false are fillers, because the test returns before it compares them.
        for (const char* bad : {"", "   ", "5.5", "abc", "+", "-", "1 2", "+-1", "0x10", "1e3", "５"})
            QTest::newRow(qPrintable(QString("refused: '%1'").arg(bad))) << bad << false << "" << 0 << false;
    }

    void entry_number_rule()
    {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        QFETCH(QString, decimal);
        QFETCH(int, speed);
        QFETCH(bool, limited);
        if (!accepted) {
            QVERIFY_THROWS_EXCEPTION(std::invalid_argument, protocol::read_entry_number(text.toStdString()));
            return;
        }
        const protocol::EntryNumber number = protocol::read_entry_number(text.toStdString());
        // Compared as text, because the long rows have no built-in integer to be compared in.
        QCOMPARE(QString::fromStdString(protocol::to_decimal(number)), decimal);
        // Only the upper bound is passed; the lower one is 0, as the row for -3 shows.
        const protocol::Limited result = protocol::limit_number(number, 20);
        QCOMPARE(result.value, speed);
        QCOMPARE(result.limited, limited);
    }

    // The entry is rewritten only when the value was limited: 25 becomes 20 in the box, while an
    // accepted value keeps the text as typed.
    void set_speed_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<Bytes>("wire");
        QTest::addColumn<QString>("entry_after");
        QTest::newRow("25 is limited to 20") << "25" << bytes_of(protocol::speed_frame(20)) << "20";
        QTest::newRow("-3 is limited to 0") << "-3" << bytes_of(protocol::speed_frame(0)) << "0";
        QTest::newRow("20 as typed") << "20" << bytes_of(protocol::speed_frame(20)) << "20";
        QTest::newRow("0 as typed") << "0" << bytes_of(protocol::speed_frame(0)) << "0";
        QTest::newRow("long positive") << QString::fromStdString(long_positive) << bytes_of(protocol::speed_frame(20))
                                       << "20";
        QTest::newRow("long negative") << QString::fromStdString(long_negative) << bytes_of(protocol::speed_frame(0))
                                       << "0";
        // The frame carries 7, yet the entry keeps its blanks, sign and zeros, because 7 is within
        // the range.
        QTest::newRow("sign and blanks stay") << " +007 " << bytes_of(protocol::speed_frame(7)) << " +007 ";
        QTest::newRow("leading zeros stay") << "0012" << bytes_of(protocol::speed_frame(12)) << "0012";
        // A refused text stays in the entry, so the expected text afterwards is the typed one.
        for (const char* bad : {"", "5.5", "abc", "+", "1 2"})
            QTest::newRow(qPrintable(QString("refused: '%1'").arg(bad))) << bad << Bytes{} << bad;
    }

    void set_speed()
    {
        QFETCH(QString, typed);
        QFETCH(Bytes, wire);
        QFETCH(QString, entry_after);
        PtyPeer peer;
        Panel panel;
        panel.connect_to(peer);
        // Set up before the press, so that the peer is ready to reply while the panel waits for
        // its answer.
        auto answered = answer_if_sent(peer, wire);
        panel.find<QLineEdit>("ent_speed").setText(typed);
        const Console shown = panel.press("btn_send_speed");
        QCOMPARE(on_the_wire(peer, answered), wire);
        QCOMPARE(panel.text_of("ent_speed"), entry_after);
        // A refusal speaks on the error stream alone, under the name of the command; a set-point
        // that was sent prints the reply and no error.
        if (wire.empty()) {
            QVERIFY2(shown.err.starts_with("set_speed: ") && shown.err.find("whole number") != std::string::npos,
                     shown.err.c_str());
            QCOMPARE(shown.out, std::string());
        } else {
            QCOMPARE(shown.err, std::string());
            // The reply is printed as a bracketed list of decimal bytes: 39 times "0, " and a last
            // 0 make the 40 zero bytes of full_reply.
            QCOMPARE(QString::fromStdString(shown.out), "[" + QString("0, ").repeated(39) + "0]\n");
        }
    }

    // Angles are limited to 0..65. An empty printed column means that no number is expected ahead
    // of the reply.
    void set_angle_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<Bytes>("wire");
        QTest::addColumn<QString>("entry_after");
        QTest::addColumn<QString>("printed");  // row 1 prints the number as typed, before limiting
        QTest::newRow("row 1: 70") << 1 << "70" << bytes_of(protocol::angle_frame(65)) << "65" << "70";
        // The same value as in the row above gives the same frame and the same corrected entry,
        // but row 2 does not print the number.
        QTest::newRow("row 2: 70") << 2 << "70" << bytes_of(protocol::angle_frame(65)) << "65" << "";
        QTest::newRow("row 1: -3") << 1 << "-3" << bytes_of(protocol::angle_frame(0)) << "0" << "-3";
        QTest::newRow("row 1: 65") << 1 << "65" << bytes_of(protocol::angle_frame(65)) << "65" << "65";
        QTest::newRow("row 1: 0") << 1 << "0" << bytes_of(protocol::angle_frame(0)) << "0" << "0";
        // Three forms of one value: the entry keeps -0, the frame carries 0 and the console shows
        // 0.
        QTest::newRow("row 1: -0") << 1 << "-0" << bytes_of(protocol::angle_frame(0)) << "-0" << "0";
        QTest::newRow("row 1: sign, zeros, blanks") << 1 << " +007 " << bytes_of(protocol::angle_frame(7)) << " +007 "
                                                    << "7";
        // Three zeros and 27 digits: the printed number loses the zeros but none of the other
        // digits, although 65 is what gets sent.
        const QString thirty = "000123456789012345678901234567";
        QTest::newRow("row 1: thirty digits") << 1 << thirty << bytes_of(protocol::angle_frame(65)) << "65"
                                              << "123456789012345678901234567";
        QTest::newRow("row 1: long negative") << 1 << QString::fromStdString(long_negative)
                                              << bytes_of(protocol::angle_frame(0)) << "0"
                                              << QString::fromStdString(long_negative);
        QTest::newRow("row 7: long positive") << 7 << QString::fromStdString(long_positive)
                                              << bytes_of(protocol::angle_frame(65)) << "65" << "";
        for (const char* bad : {"", "5.5", "abc", "+", "1 2"})
            QTest::newRow(qPrintable(QString("row 1 refused: '%1'").arg(bad))) << 1 << bad << Bytes{} << bad << "";
    }

    void set_angle()
    {
        QFETCH(int, row);
        QFETCH(QString, typed);
        QFETCH(Bytes, wire);
        QFETCH(QString, entry_after);
        QFETCH(QString, printed);
        PtyPeer peer;
        Panel panel;
        panel.connect_to(peer);
        auto answered = answer_if_sent(peer, wire);
        // The row number picks the widgets and the error prefix: 7 gives ent_an7, btn_send_an7 and
        // set_an7.
        const QByteArray entry = "ent_an" + QByteArray::number(row);
        panel.find<QLineEdit>(entry).setText(typed);
        const Console shown = panel.press("btn_send_an" + QByteArray::number(row));
        QCOMPARE(on_the_wire(peer, answered), wire);
        QCOMPARE(panel.text_of(entry), entry_after);
        if (wire.empty()) {
            QVERIFY2(shown.err.starts_with("set_an" + std::to_string(row) + ": "), shown.err.c_str());
            QCOMPARE(shown.out, std::string());
            return;
        }
        QCOMPARE(shown.err, std::string());
        // Lines are counted by their newlines, so the reply and the typed number must each end
        // with one.
        const qsizetype lines = std::count(shown.out.begin(), shown.out.end(), '\n');
        if (printed.isEmpty()) {
            QCOMPARE(lines, 1);  // the reply alone
        } else {
            QCOMPARE(lines, 2);
            // The typed number comes before the reply, not after it.
            QCOMPARE(first_line(shown.out), printed);
        }
    }

    void every_angle_row_sends_the_same_frame_for_the_same_value()
    {
        PtyPeer peer;
        Panel panel;
        panel.connect_to(peer);
        for (int k = 1; k <= 10; ++k) {
            // A fresh answer for each row, for one 5-byte angle frame. The get() below finishes it
            // before the next row is pressed.
            auto answered = peer.answer(5, full_reply);
            const QByteArray n = QByteArray::number(k);
            panel.find<QLineEdit>("ent_an" + n).setText("25");
            const Console shown = panel.press("btn_send_an" + n);
            QCOMPARE(shown.err, std::string());
            QCOMPARE(answered.get(), bytes_of(protocol::angle_frame(25)));
        }
    }

    void each_row_reads_its_own_entry_with_its_default()
    {
        PtyPeer peer;
        Panel panel;
        panel.connect_to(peer);
        for (int k = 1; k <= 10; ++k) {
            auto answered = peer.answer(5, full_reply);
            panel.press("btn_send_an" + QByteArray::number(k));
            // Nothing was typed, so the defaults are sent: 5 * 1 + 5 = 10 for row 1, up to 55 for
            // row 10. A row that read its neighbour's entry would be off by 5.
            QCOMPARE(answered.get(), bytes_of(protocol::angle_frame(static_cast<protocol::Byte>(5 * k + 5))));
        }
    }

    // The peer exists but the panel is never connected to it. Limiting comes before sending, so
    // the entry is corrected even though the send then fails.
    void not_connected_limits_then_fails_to_send()
    {
        PtyPeer peer;
        Panel panel;
        panel.find<QLineEdit>("ent_speed").setText("25");
        const Console speed = panel.press("btn_send_speed");
        QCOMPARE(panel.text_of("ent_speed"), QString("20"));
        QVERIFY2(speed.err.starts_with("set_speed: ") && speed.err.find("not open") != std::string::npos,
                 speed.err.c_str());

        panel.find<QLineEdit>("ent_an1").setText("70");
        const Console angle = panel.press("btn_send_an1");
        QCOMPARE(panel.text_of("ent_an1"), QString("65"));
        // Row 1 prints the typed number before it tries to send, so 70 appears although no reply
        // follows.
        QCOMPARE(angle.out, std::string("70\n"));
        QVERIFY2(angle.err.starts_with("set_an1: ") && angle.err.find("not open") != std::string::npos,
                 angle.err.c_str());
        QVERIFY(peer.received().empty());
    }
};

// Creates a QApplication, which the real widgets need before any Panel is made.
QTEST_MAIN(SetpointTest)
#include "setpoint_test.moc"
