#pragma once
// The application object of both PC programs: shows failures to the user.
#include <QGuiApplication>
#include <QVariant>

class HandlerApplication : public QGuiApplication {
    Q_OBJECT
public:
    HandlerApplication(int& argc, char** argv);
    ~HandlerApplication() override;

    // Call inside a catch handler: emits errorMsg with the text of the
    // exception being handled on the application object (from any thread;
    // receivers on other threads get it queued). Without an application
    // object the text goes to stderr.
    static void reportException();

    // The text reportException shows for the exception being handled.
    static QString currentExceptionText();

signals:
    void errorMsg(QVariant message);
};
