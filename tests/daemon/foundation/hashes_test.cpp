#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "daemon/foundation/TvUtility+Hashes.h"
#include "tests/daemon/foundation/account_sandbox.h"

using namespace TvUtility;

TEST(HashesTest, DigestsOfTextsMatchPublishedVectors) {
    struct Case { const char* text; const char* md5; const char* md4; };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "0cc175b9c0f1b6a831c399e269772661", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "d9130a8164549fe818874806e1c7014b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a", "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(md5HashOfString(c.text), c.md5) << c.text;
        EXPECT_EQ(MD4HashOfString(c.text), c.md4) << c.text;
    }
    // Hashing stops at the first zero byte.
    EXPECT_EQ(md5HashOfString(QString("abc") + QChar(0) + "tail"), "900150983cd24fb0d6963f7d28e17f72");
    // Multi-block MD4 (padding crosses into a second block at 56 bytes).
    EXPECT_EQ(MD4HashOfString(QString(56, 'x')), QString::fromLatin1(cx::foundation::md4Digest(QByteArray(56, 'x')).toHex()));
}

TEST(HashesTest, FileDigestsAgreeAndReportMissingFilesTheirOwnWay) {
    QTemporaryDir dir;
    const QString path = dir.filePath("data.bin");
    QByteArray content;
    for (int i = 0; i < 300000; ++i) content.append(char(i * 7));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();
    const QString whole = md5HashOfFilePath(path);
    EXPECT_EQ(whole, QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex());
    EXPECT_EQ(MD5HashValueForFilepath(path), whole);
    EXPECT_EQ(get_File_checksum(path), whole);

    const QString missing = dir.filePath("missing");
    EXPECT_EQ(md5HashOfFilePath(missing), "");
    EXPECT_EQ(MD5HashValueForFilepath(missing), "ERROR GETTING FILE MD5");
    EXPECT_EQ(get_File_checksum(missing), "");
    EXPECT_EQ(md5HashOfFilePath(dir.path()), "");  // a folder has no digest
}

TEST(HashesTest, HmacMatchesRfcVectorsForEveryAlgorithm) {
    // RFC 2202 / RFC 4231 test case 2.
    const QString key = "Jefe", msg = "what do ya want for nothing?";
    const char* expected[] = {
        "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
        "750c783e6ab0b503eaa86e310a5db738",
        "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
        "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
        "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737",
        "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44",
    };
    for (int alg = 0; alg <= 5; ++alg) EXPECT_EQ(HMACHashOfStringwithKeyalgorithm(msg, key, alg), expected[alg]) << alg;
    EXPECT_TRUE(HMACHashOfStringwithKeyalgorithm(msg, key, 6).isNull());
    EXPECT_TRUE(HMACHashOfStringwithKeyalgorithm(msg, key, -1).isNull());
    EXPECT_TRUE(HMACHashOfStringwithKeyalgorithm(QString::fromUtf8("caf\u00e9"), key, 2).isNull());  // not ASCII
}

TEST(HashesTest, JsonParsesEveryKindAndTracesOnlyNonTextInput) {
    cx::test::AccountSandbox box;
    EXPECT_EQ(getObjectFromJSONString(QString(R"({"a":[1,"x"]})")).toMap().value("a").toList().size(), 2);
    EXPECT_EQ(getObjectFromJSONString(QString("[1,2]")).toList().size(), 2);
    EXPECT_EQ(getObjectFromJSONString(QString(R"("text")")).toString(), "text");
    EXPECT_EQ(getObjectFromJSONString(QString("42")).toInt(), 42);
    EXPECT_FALSE(getObjectFromJSONString(QString("1,2")).isValid());
    EXPECT_FALSE(getObjectFromJSONString(QString("{broken")).isValid());
    EXPECT_EQ(box.trace("daemon.log"), "");
    EXPECT_FALSE(getObjectFromJSONString(QVariant(12)).isValid());
    EXPECT_TRUE(box.trace("daemon.log").contains("JSON String is invalid 12"));

    EXPECT_EQ(getJSONstringFromObject(QVariantMap{{"k", "v"}, {"n", 1}}), R"({"k":"v","n":1})");
    EXPECT_EQ(getJSONstringFromObject(QVariantList{1, "a"}), R"([1,"a"])");
    EXPECT_TRUE(getJSONstringFromObject(QVariant(5)).isNull());
}

TEST(HashesTest, Base64AndCompressedTextsRoundTrip) {
    const QString text = QString::fromUtf8("Grüße, 世界 / +=");
    EXPECT_EQ(getBase64EncodedStringFromString("abc"), "YWJj");
    const QString b64 = getBase64EncodedStringFromString(R"({"x":1})");
    EXPECT_EQ(getBase64DecodedObjectFromString(b64).toMap().value("x").toInt(), 1);
    EXPECT_EQ(getBase64DecodedObjectFromString("not base64!").toString(), "not base64!");
    EXPECT_FALSE(getBase64DecodedObjectFromString(getBase64EncodedStringFromString("plain words")).isValid());

    const QString big = text.repeated(5000);
    for (const QString& t : {text, big, QString("")}) {
        const QString packed = getCompressedStringFromString(t);
        EXPECT_TRUE(packed.startsWith("H4sI")) << "gzip header";
        EXPECT_EQ(decompressedStringFromString(packed), t);
    }
    EXPECT_LT(getCompressedStringFromString(big).size(), big.size() / 10);
    // Transport Base64 skips white space anywhere.
    const QString packed = getCompressedStringFromString(text);
    EXPECT_EQ(decompressedStringFromString(packed.left(8) + "\n " + packed.mid(8)), text);
    EXPECT_TRUE(decompressedStringFromString("YWJj").isNull());       // not gzip
    EXPECT_TRUE(decompressedStringFromString("!!!!").isNull());       // not Base64
    EXPECT_TRUE(decompressedStringFromString(packed.left(packed.size() / 2)).isNull());  // truncated
}

TEST(HashesTest, AesMatchesIndependentVectorsAndRejectsWrongKeys) {
    // Vectors made with the openssl command line.
    const auto a = AES128Operationdatakeyiv(0, "Caldrix AES test", "short");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->toHex(), "3e145447455924ec941bc97bc7f62d6378f77e3bc37ce7bba187b176ead9becb");
    const auto b = AES128Operationdatakeyiv(0, "Caldrix AES test data!", "0123456789abcdef", "iv1234");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->toHex(), "e3d6acb60610f11dde6c5a4c53d36a362fadb63103d6f5f1c6b286522dbc55e5");

    EXPECT_EQ(*AES128Operationdatakeyiv(1, *b, "0123456789abcdef", "iv1234"), "Caldrix AES test data!");
    // Only the first 16 key bytes count; a short key equals its zero-padded form.
    EXPECT_EQ(*AES128Operationdatakeyiv(0, "x", "0123456789abcdefEXTRA"), *AES128Operationdatakeyiv(0, "x", "0123456789abcdef"));
    EXPECT_EQ(*AES128Operationdatakeyiv(0, "x", "short"), *AES128Operationdatakeyiv(0, "x", QString("short") + QString(11, QChar(0))));
    EXPECT_FALSE(AES128Operationdatakeyiv(1, *a, "wrong key"));
    EXPECT_FALSE(AES128Operationdatakeyiv(1, "not a multiple of 16", "short"));
    EXPECT_FALSE(AES128Operationdatakeyiv(2, "x", "short"));
    EXPECT_EQ(AES128Operationdatakeyiv(0, QByteArray(), "k")->size(), 16);
}
