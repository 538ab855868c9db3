// Every test program runs inside a Qt application, so event loops, timers and
// sockets work as they do in the programs.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "support/Sandbox.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Widgets under test never need a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Tests find the build and source trees even when started by hand.
    if (qEnvironmentVariableIsEmpty("CALDRIX_BUILD_DIR")) qputenv("CALDRIX_BUILD_DIR", CALDRIX_TEST_BUILD_DIR);
    if (qEnvironmentVariableIsEmpty("CALDRIX_SOURCE_DIR")) qputenv("CALDRIX_SOURCE_DIR", CALDRIX_TEST_SOURCE_DIR);
    // A sanitizer report of a sandboxed daemon fails the test that ran it.
    cx::test::Sandbox::onSanitizerReport = [](const QString& report) {
        ADD_FAILURE() << "the daemon reported:\n" << report.toStdString();
    };
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
