#include <gtest/gtest.h>

#include <QVariant>

#include <stdexcept>
#include <thread>

#include "zelqml/handler_application.hpp"

namespace {

TEST(HandlerApplication, ReportExceptionEmitsItsText)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "linklib_tests";
    char* argv[] = {name, nullptr};
    HandlerApplication app(argc, argv);
    QStringList shown;
    QObject::connect(&app, &HandlerApplication::errorMsg, [&](QVariant v) { shown << v.toString(); });

    try {
        throw std::runtime_error("Cannot connect to instrument at 127.0.0.9");
    } catch (...) {
        HandlerApplication::reportException();
    }
    try {
        throw 42;
    } catch (...) {
        HandlerApplication::reportException();
    }
    // From another thread the signal arrives queued on the application's thread.
    std::thread worker([] {
        try {
            throw std::runtime_error("from a worker");
        } catch (...) {
            HandlerApplication::reportException();
        }
    });
    worker.join();
    QCoreApplication::processEvents();
    ASSERT_EQ(shown.size(), 3);
    EXPECT_EQ(shown[0], "Cannot connect to instrument at 127.0.0.9");
    EXPECT_EQ(shown[1], "Unknown error");
    EXPECT_EQ(shown[2], "from a worker");
}

} // namespace
