// Takes the screenshots of the control panel for the documentation. Run it on a real X server
// (take-screenshots.sh starts one under Xvfb): it lays out the scene through the window's own
// buttons and menu slots, then grabs the screen.
#include "mainwindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>

namespace {

QString outputDir;

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(bytes);
}

void grab(const QWidget* window, const QString& name)
{
    QTest::qWait(300);
    const QRect frame = window->frameGeometry();
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, frame.x(), frame.y(), frame.width(),
                                                                      frame.height());
    const QString path = outputDir + QLatin1Char('/') + name;
    if (!shot.save(path))
        qFatal("cannot save %s", qPrintable(path));
    std::printf("%s\n", qPrintable(path));
}

void grabRegion(const QRect& region, const QString& name)
{
    QTest::qWait(300);
    const QPixmap shot =
        QGuiApplication::primaryScreen()->grabWindow(0, region.x(), region.y(), region.width(), region.height());
    const QString path = outputDir + QLatin1Char('/') + name;
    if (!shot.save(path))
        qFatal("cannot save %s", qPrintable(path));
    std::printf("%s\n", qPrintable(path));
}

void waitExposed(QWidget* window)
{
    if (!QTest::qWaitForWindowExposed(window))
        qWarning("window not exposed");
}

void click(QWidget* window, const char* button)
{
    window->findChild<QAbstractButton*>(QLatin1String(button))->click();
}

void select(QWidget* window, const QString& name)
{
    auto* list = window->findChild<QListWidget*>(QStringLiteral("lwGroups"));
    QListWidgetItem* entry = list->findItems(name, Qt::MatchExactly).value(0);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualItemRect(entry).center());
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <veltrak program> <output folder>\n", argv[0]);
        return 2;
    }
    const QString tunnel = QString::fromLocal8Bit(argv[1]);
    outputDir = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(outputDir);

    // An installed control panel: its store beside it, a tunnel program and a profile file.
    QTemporaryDir work;
    const QString program = work.filePath(QStringLiteral("bin/veltrak"));
    QDir().mkpath(work.filePath(QStringLiteral("bin/logs")));
    QFile::copy(tunnel, program);
    const QString profile = work.filePath(QStringLiteral("veltrak.conf"));
    writeFile(profile,
              "; Veltrak connection profiles\n"
              "[Офис]\nremote-host = 127.0.0.1\nremote-port = 9\nlocal-host = 127.0.0.1\nlocal-port = 0\n"
              "cn = gost.example.ru\nlog-file = logs/office.log\nlog-level = 2\n\n"
              "[Склад]\nremote-host = 127.0.0.1\nremote-port = 9\nlocal-host = 127.0.0.1\nlocal-port = 70000\n\n"
              "[Резерв]\nremote-host = backup.example.ru\nremote-port = 443\nlocal-host = 127.0.0.1\n"
              "local-port = 8443\nlog-level = 1\n");
    writeFile(work.filePath(QStringLiteral("bin/logs/office.log")), QByteArray());
    const QString store = QCoreApplication::applicationDirPath() + QStringLiteral("/config.txt");
    writeFile(store, "[Files]\nconfig=" + profile.toUtf8() + "\nprogram=" + program.toUtf8() + "\n");

    auto* window = new MainWindow;
    window->move(20, 20);
    window->show();
    waitExposed(window);
    grab(window, QStringLiteral("main-window.png"));

    QMetaObject::invokeMethod(window, "showAbout");
    QWidget* about = window->findChild<QDialog*>();
    about->move(540, 20);
    waitExposed(about);
    grab(about, QStringLiteral("about-window.png"));
    about->hide();

    // "Склад" names a port the tunnel cannot use: it ends at once, while "Офис" is current.
    select(window, QStringLiteral("Склад"));
    click(window, "btnStart");
    select(window, QStringLiteral("Офис"));
    click(window, "btnStart");
    QTest::qWait(1500);
    // With a third entry current, the colours of the other two show instead of the selection.
    select(window, QStringLiteral("Резерв"));

    QMetaObject::invokeMethod(window, "showMainSettings");
    QWidget* settings = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits("QMainSettings"))
            settings = w;
    if (settings) {
        settings->move(20, 360);
        waitExposed(settings);
    }
    QRect scene = window->frameGeometry();
    if (settings)
        scene = scene.united(settings->frameGeometry());
    grabRegion(scene.adjusted(-10, -10, 10, 10), QStringLiteral("main-window-with-settings.png"));

    delete window;  // stops the running tunnel
    QFile::remove(store);
    return 0;
}
