#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "common/FrameCodec.h"

using namespace cx;

namespace {
QByteArray body(const char* json) { return QByteArray(json); }
}

TEST(FrameCodec, LengthIsEightBytesLittleEndianAndBodyIsCompactJson) {
    const QByteArray f = encodeFrame(QJsonObject{{"type", "PingMessage"}, {"data", ""}});
    ASSERT_GE(f.size(), 8);
    const QByteArray json = f.mid(8);
    EXPECT_FALSE(json.contains(' '));
    EXPECT_FALSE(json.contains('\n'));
    EXPECT_EQ(static_cast<unsigned char>(f[0]), json.size());
    for (int i = 1; i < 8; ++i) EXPECT_EQ(f[i], '\0');
    EXPECT_EQ(encodeFrameLength(0x0102030405060708ull), QByteArray("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
}

TEST(FrameDecoder, TwoFramesInOneReadAndOneFrameByteByByteComeOutWholeAndInOrder) {
    const QByteArray a = encodeFrame(QJsonObject{{"type", "A"}, {"data", QJsonObject{{"n", 1}}}});
    const QByteArray b = encodeFrame(QJsonObject{{"type", "B"}, {"data", QJsonObject{{"n", 2}}}});

    FrameDecoder together;
    together.feed(a + b);
    auto first = together.next();
    auto second = together.next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(parseMessage(*first)->type, "A");
    EXPECT_EQ(parseMessage(*second)->type, "B");
    EXPECT_FALSE(together.next());
    EXPECT_EQ(together.pending(), 0);

    FrameDecoder trickle;
    QList<QString> types;
    const QByteArray both = a + b;
    for (char c : both) {
        trickle.feed(&c, 1);
        while (auto f = trickle.next()) types.append(parseMessage(*f)->type);
    }
    EXPECT_EQ(types, (QList<QString>{"A", "B"}));
}

TEST(FrameDecoder, LengthZeroIsAnEmptyBodyAndTheStreamGoesOn) {
    FrameDecoder d;
    d.feed(encodeRawFrame({}) + encodeRawFrame("{\"type\":\"X\",\"data\":{}}"));
    auto empty = d.next();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isEmpty());
    auto next = d.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(parseMessage(*next)->type, "X");
}

TEST(FrameDecoder, ALengthOverTheCapFailsTheStreamAtTheHeader) {
    struct Case {
        quint64 length;
        bool fails;
    } cases[] = {{kMaxFrameLength, false}, {kMaxFrameLength + 1, true}, {4ull << 30, true}, {~0ull, true}};
    for (const auto& c : cases) {
        FrameDecoder d;
        d.feed(encodeFrameLength(c.length));
        EXPECT_FALSE(d.next());
        EXPECT_EQ(d.failed(), c.fails) << c.length;
        if (c.fails) {
            EXPECT_EQ(d.rejectedLength(), c.length);
            // Nothing after a bad header is trusted.
            d.feed(encodeRawFrame("{\"type\":\"X\",\"data\":{}}"));
            EXPECT_FALSE(d.next());
        }
    }
}

TEST(FrameDecoder, DoesNotKeepHandedOutBytes) {
    FrameDecoder d;
    const QByteArray f = encodeRawFrame(QByteArray(1000, 'x'));
    for (int i = 0; i < 1000; ++i) {
        d.feed(f.left(500));
        d.feed(f.mid(500));
        ASSERT_TRUE(d.next());
    }
    EXPECT_EQ(d.pending(), 0);
}

TEST(ParseMessage, MalformedBodiesAreRejectedWithTheirReason) {
    const struct {
        QByteArray body;
        MessageError error;
    } cases[] = {
        {body(""), MessageError::EmptyBody},
        {body("not json"), MessageError::NotJson},
        {body("{\"type\":\"X\",\"data\":"), MessageError::NotJson},
        {body("[{\"type\":\"X\",\"data\":{}}]"), MessageError::NotAnObject},
        {body("{\"data\":{}}"), MessageError::NoType},
        {body("{\"type\":\"PingMessage\"}"), MessageError::NoData},
        {body("{\"type\":3,\"data\":{}}"), MessageError::TypeNotAString},
        {body("{\"type\":null,\"data\":{}}"), MessageError::TypeNotAString},
    };
    for (const auto& c : cases) {
        MessageError e = MessageError::None;
        EXPECT_FALSE(parseMessage(c.body, &e)) << c.body.constData();
        EXPECT_EQ(e, c.error) << c.body.constData();
        EXPECT_FALSE(describe(e).isEmpty());
    }
}

TEST(ParseMessage, KeepsDataOfAnyKindAndTopLevelExtras) {
    auto m = parseMessage(R"({"type":"Progress","data":"","operation":"1","State":"Start","UserName":"u"})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, "Progress");
    EXPECT_TRUE(m->data.isString());
    EXPECT_EQ(m->object.value("State").toString(), "Start");
    auto n = parseMessage(R"({"type":"Unknown","data":{"k":[1,2]}})");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->data.toObject().value("k").toArray().size(), 2);
}
