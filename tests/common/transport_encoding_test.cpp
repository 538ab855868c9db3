// The transport encoding and server-time token that the daemon and the
// maker-server stand-in share.
#include <gtest/gtest.h>

#include <QStringList>

#include "common/TransportEncoding.h"

using namespace cx::transport;

namespace {

QString headerOf(const QString& encoded) {
    const auto outer = base64DecodeString(encoded);
    if (!outer) return {};
    const auto inner = base64DecodeString(swapCharsToDec(QString::fromLatin1(*outer)));
    return inner ? fromWtf8(*inner).value_or(QString()) : QString();
}

}  // namespace

TEST(TransportEncoding, RoundTripsEveryLengthAndNonAsciiText) {
    const QStringList texts{QString(),           "a",     "ab",  "abc", "abcd", "abcde", "abcdef", "abcdefg", "abcdefgh",
                            "abcdefghi",         "Zoë",   "naïve café", "Ünïcödé €uro",
                            "<item alivetime=\"1734440000.000000\"/>"};
    for (const QString& t : texts) {
        EXPECT_EQ(decodePerRequirement(encodePerRequirement(t)), t) << t.toStdString();
        EXPECT_EQ(decodePerRequirement(encodePerRequirementForWebSock(t)), t) << t.toStdString();
    }
}

TEST(TransportEncoding, PadCountAndLengthFieldOfTheHeader) {
    struct Case {
        QString text;
        bool webSock;
        QString headStart;
    };
    const Case cases[]{{"abcdefgh", false, "40000000008"},
                       {"abcdefgh", true, "00000000008"},
                       {"abcde", false, "30000000005"},
                       {"abcde", true, "30000000005"}};
    for (const auto& c : cases) {
        const QString enc = c.webSock ? encodePerRequirementForWebSock(c.text) : encodePerRequirement(c.text);
        const QString header = headerOf(enc);
        EXPECT_TRUE(header.startsWith(c.headStart)) << header.toStdString();
        EXPECT_EQ(header.size() % 4, 3) << "11 header characters + whole groups";
        EXPECT_NE(header.mid(11), c.text) << "the body is permuted";
    }
}

// Characters outside the BMP are two UTF-16 units; the permutation may part
// them, and the rule agreed with the stand-in (WTF-8 header) keeps them.
TEST(TransportEncoding, SupplementaryCharactersRoundTripUnitByUnit) {
    const QStringList texts{QString::fromUtf8("\xF0\x9F\x98\x80"), QString::fromUtf8("a\xF0\x9F\x98\x80"),
                            QString::fromUtf8("ab\xF0\x9F\x98\x80\xF0\x9F\x8E\x89x")};
    for (const QString& t : texts) {
        EXPECT_EQ(decodePerRequirement(encodePerRequirement(t)), t);
        EXPECT_EQ(decodePerRequirement(encodePerRequirementForWebSock(t)), t);
    }
    const QString lone(QChar(0xD800));
    EXPECT_EQ(fromWtf8(toWtf8(lone)), lone);
    EXPECT_EQ(toWtf8(QString::fromUtf8("\xF0\x9F\x98\x80")), QByteArray("\xF0\x9F\x98\x80")) << "pairs stay UTF-8";
}

TEST(TransportEncoding, DecodingGarbageGivesEmptyText) {
    const QString good = encodePerRequirement("hello");
    const QStringList bad{"not base64 !", "QUJD", good.left(good.size() - 4), base64EncodeData("xxxx"),
                          base64EncodeData(swapCharsToEnc(base64EncodeData("9999999999999abc")).toLatin1()),
                          base64EncodeData(swapCharsToEnc(base64EncodeData("x0000000004abcd")).toLatin1()),
                          base64EncodeData(QByteArray("\xff\xfe\xfd\xfc", 4))};
    for (const QString& b : bad) EXPECT_EQ(decodePerRequirement(b), QString()) << b.toStdString();
    EXPECT_EQ(encodePerRequirement(QString()), QString());
    EXPECT_EQ(decodePerRequirement(QString()), QString());
}

TEST(TransportEncoding, LenientBase64Decoder) {
    struct Case {
        QString text;
        std::optional<QByteArray> bytes;
    };
    const Case cases[]{{"", QByteArray("")},
                       {"aGVsbG8=", QByteArray("hello")},
                       {"aGVs\r\nbG8 =", QByteArray("hello")},
                       {"aGVsbG8", QByteArray("hello")},
                       {"aA", QByteArray("h")},
                       {"aGVsb", std::nullopt},
                       {"aGV*bG8=", std::nullopt},
                       {QString::fromUtf8("aGVsbG\xC3\xA9="), std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(base64DecodeString(c.text), c.bytes) << c.text.toStdString();
    EXPECT_EQ(base64EncodeData("hello"), QStringLiteral("aGVsbG8="));
    EXPECT_EQ(base64EncodeData("he"), QStringLiteral("aGU="));
    EXPECT_EQ(base64EncodeData(QByteArray()), QString());
}

TEST(ServerTimeToken, RoundTripsAndRefusesShortTokens) {
    const QString token = encryptServerTime("1734440000.000000");
    EXPECT_EQ(token.size(), 16);
    EXPECT_NE(token.left(10), QStringLiteral("1734440000")) << "the digits are permuted";
    EXPECT_EQ(decrtyptServerTime(token), QStringLiteral("1734440000"));
    EXPECT_EQ(decrtyptServerTime(encryptServerTime(decrtyptServerTime(token))), QStringLiteral("1734440000"));
    EXPECT_EQ(decrtyptServerTime("1234"), QString());
    EXPECT_EQ(decrtyptServerTime(QString()), QString());
    EXPECT_EQ(decrtyptServerTime("abcdefghijklmnop"), QString()) << "not digits";
}
