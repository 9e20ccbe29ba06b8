// Prints what QML sees of the loader's own classes, one member a line, for
// the fakes' contract test (the fakes cannot be linked with the real
// classes: both define ZelEnums). Usage: zelloader-meta-members CLASS
#include <QQuickWindow>

#include <cstdio>
#include <cstring>

#include "host/testkit/meta_contract.hpp"
#include "loader/app_window.hpp"
#include "loader/comms_thread.hpp"
#include "loader/plugin_list_element.hpp"
#include "loader/tessiv_list_element.hpp"

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    QSet<QString> members;
    if (!std::strcmp(argv[1], "TessivListElement"))
        members = metacontract::members(TessivListElement::staticMetaObject);
    else if (!std::strcmp(argv[1], "CommsThread"))
        members = metacontract::members(CommsThread::staticMetaObject);
    else if (!std::strcmp(argv[1], "PluginListElement"))
        members = metacontract::members(PluginListElement::staticMetaObject);
    else if (!std::strcmp(argv[1], "AppWindow"))
        members = metacontract::members(AppWindow::staticMetaObject, QQuickWindow::staticMetaObject);
    else
        return 2;
    for (const QString& m : members) std::printf("%s\n", qPrintable(m));
    return 0;
}
