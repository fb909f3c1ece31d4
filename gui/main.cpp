#include "mainwindow.h"

#include <QApplication>
#include <QStringList>

int main(int argc, char* argv[])
{
    // Platform plugins shipped beside the program are found from its working directory.
    QStringList paths = QCoreApplication::libraryPaths();
    paths.append(QStringLiteral("."));
    paths.append(QStringLiteral("./platforms"));
    QCoreApplication::setLibraryPaths(paths);

    QApplication app(argc, argv);
    MainWindow window;
    window.show();
    return app.exec();
}
