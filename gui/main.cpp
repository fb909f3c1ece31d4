#include "mainwindow.h"
#include "singleinstance.h"
#include "unixsignals.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QStringList>
#include <QTranslator>

#include <cstring>

int main(int argc, char* argv[])
{
    // Platform plugins shipped beside the program are found from its working directory.
    QStringList paths = QCoreApplication::libraryPaths();
    paths.append(QStringLiteral("."));
    paths.append(QStringLiteral("./platforms"));
    QCoreApplication::setLibraryPaths(paths);

    QApplication app(argc, argv);

    SingleInstance instance;
    if (instance.notifyRunningInstance())
        return 0;
    instance.listen();

    // The interface is Russian: Qt's own buttons and file dialogs are made to match.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    QTranslator qtTranslation;
    if (qtTranslation.load(QStringLiteral("qtbase_ru"), QLibraryInfo::location(QLibraryInfo::TranslationsPath)))
        app.installTranslator(&qtTranslation);

    MainWindow window;
    QObject::connect(&instance, &SingleInstance::activationRequested, &window, &MainWindow::trayActionShow);
    // Logout, `systemctl --user stop` or `kill` end the panel as "Выход" does, tunnels with it.
    UnixSignals signalWatch;
    QObject::connect(&signalWatch, &UnixSignals::terminationRequested, &window, [&window](int signalNumber) {
        window.endUnattended(QString::fromLocal8Bit(strsignal(signalNumber)));
        QCoreApplication::quit();
    });
    window.show();
    return app.exec();
}
