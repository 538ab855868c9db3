// maker-server: the stand-in web services for tests and the demo.
//   maker-server --port-file F --cert-file C [--upgrade-reply TEXT] [--record R]
// Listens on 127.0.0.1 (port chosen by the system), writes the PEM certificate
// clients must trust to C, then the port to F (written last: its presence means
// ready), and serves until killed.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <cstdio>

#include "standins/maker-server/MakerServer.h"

namespace {
bool writeAtomically(const QString& path, const QByteArray& bytes) {
    const QString tmp = path + ".tmp";
    QFile f(tmp);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) return false;
    f.close();
    QFile::remove(path);
    return QFile::rename(tmp, path);
}
}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({{"port-file", "File that receives the port.", "path"},
                       {"cert-file", "File that receives the PEM certificate.", "path"},
                       {"upgrade-reply", "Reply text of the account-upgrade endpoint.", "text"},
                       {"record", "File that receives one JSON line per request.", "path"}});
    parser.addHelpOption();
    parser.process(app);

    cx::standins::MakerServer server;
    if (parser.isSet("upgrade-reply")) server.setUpgradeReply(parser.value("upgrade-reply").toUtf8());
    if (parser.isSet("record")) server.setRecordFile(parser.value("record"));
    if (!server.start()) {
        std::fprintf(stderr, "maker-server: cannot listen\n");
        return 1;
    }
    if (parser.isSet("cert-file") && !writeAtomically(parser.value("cert-file"), server.certificate().toPem())) {
        std::fprintf(stderr, "maker-server: cannot write the certificate\n");
        return 1;
    }
    if (parser.isSet("port-file") &&
        !writeAtomically(parser.value("port-file"), QByteArray::number(server.port()) + "\n")) {
        std::fprintf(stderr, "maker-server: cannot write the port\n");
        return 1;
    }
    std::printf("%u\n", server.port());
    std::fflush(stdout);
    return app.exec();
}
