#include "handler_application.hpp"

#include <cstdio>
#include <exception>

HandlerApplication::HandlerApplication(int& argc, char** argv) : QGuiApplication(argc, argv) {}

HandlerApplication::~HandlerApplication() = default;

QString HandlerApplication::currentExceptionText()
{
    auto current = std::current_exception();
    if (!current) return QStringLiteral("Unknown error");
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

void HandlerApplication::reportException()
{
    const QString text = currentExceptionText();
    auto* app = qobject_cast<HandlerApplication*>(QCoreApplication::instance());
    if (app)
        emit app->errorMsg(QVariant(text));
    else
        std::fprintf(stderr, "%s\n", text.toUtf8().constData());
}
