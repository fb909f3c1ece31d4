// Takes the screenshots of the control panel for the documentation. Run it on a real X server
// (take-screenshots.sh starts one under Xvfb): it sets up three profiles against a GOST TLS server
// in this process, brings each into its state through the window's own buttons, then grabs the
// windows listed in `shots` (one entry per picture: add one to take another).
#include "mainwindow.h"

#include "loopback_port.h"
#include "test_certs.h"
#include "tls_test_server.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QScreen>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include <cstdio>
#include <functional>
#include <vector>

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

void grabRegion(const QRect& region, const QString& name)
{
    QTest::qWait(400);
    const QPixmap shot =
        QGuiApplication::primaryScreen()->grabWindow(0, region.x(), region.y(), region.width(), region.height());
    const QString path = outputDir + QLatin1Char('/') + name;
    if (!shot.save(path))
        qFatal("cannot save %s", qPrintable(path));
    std::printf("%s\n", qPrintable(path));
}

void show(QWidget* window, QPoint at)
{
    window->move(at);
    window->show();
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
    list->setCurrentItem(list->findItems(name, Qt::MatchExactly).value(0));
}

QWidget* topLevel(const char* className)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits(className) && w->isVisible())
            return w;
    return nullptr;
}

// One picture: what to open (returns the window to grab beside the main window, or null for the
// main window alone) and the file name.
struct Shot
{
    QString file;
    std::function<QWidget*(MainWindow*)> open;
    // For a modal dialog: `open` grabs the picture itself while the dialog runs, and closes it.
    bool grabsItself = false;
};

} // namespace

int main(int argc, char* argv[])
{
    // The panel's folders and the tunnels' files live in a home of this run only.
    QTemporaryDir home;
    // Only HOME: the folders under it are the defaults the user sees.
    for (const char* name : {"HOME"}) {
        const QString path = home.filePath(QStringLiteral("user"));
        QDir().mkpath(path);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv(name, QFile::encodeName(path));
    }
    for (const char* name : {"XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"})
        qunsetenv(name);
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <veltrak program> <output folder>\n", argv[0]);
        return 2;
    }
    const QString tunnel = QString::fromLocal8Bit(argv[1]);
    outputDir = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(outputDir);

    // The GOST server of "Офис", demanding the client certificate from the store.
    const auto& certs = veltrak::test::generated_test_certs();
    qputenv("VELTRAK_CERT_STORE", QByteArray::fromStdString(certs.store));
    veltrak::test::tls_test_server server(veltrak::test::gost_client_auth_server_options());
    // The server of "Банк" shows a certificate from a root the store does not trust.
    auto untrustedOptions = veltrak::test::gost_client_auth_server_options();
    untrustedOptions.cert_file = certs.file("server-untrusted-chain.pem");
    untrustedOptions.key_file = certs.file("server-untrusted.key");
    veltrak::test::tls_test_server untrusted(untrustedOptions);
    const QByteArray bankPort = QByteArray::number(veltrak::test::free_loopback_port());

    const QByteArray officePort = QByteArray::number(veltrak::test::free_loopback_port());
    const QByteArray storePort = QByteArray::number(veltrak::test::free_loopback_port());
    const QByteArray downPort = QByteArray::number(veltrak::test::free_loopback_port());
    QTemporaryDir work;
    const QString program = work.filePath(QStringLiteral("bin/veltrak"));
    QDir().mkpath(work.filePath(QStringLiteral("bin")));
    QFile::copy(tunnel, program);
    const QString profile = work.filePath(QStringLiteral("veltrak.conf"));
    writeFile(profile, "; Veltrak connection profiles\n"
                       "[Офис]\nremote-host = localhost\nremote-port = " +
                           QByteArray::number(server.port()) + "\nlocal-host = 127.0.0.1\nlocal-port = " + officePort +
                           "\nlog-level = 3\n"
                           "client-cert = Veltrak Test Client\n\n"
                           "[Склад]\nremote-host = 127.0.0.1\nremote-port = " +
                           downPort + "\nlocal-host = 127.0.0.1\nlocal-port = " + storePort +
                           "\n\n"
                           "[Банк]\nremote-host = localhost\nremote-port = " +
                           QByteArray::number(untrusted.port()) + "\nlocal-host = 127.0.0.1\nlocal-port = " + bankPort +
                           "\n\n"
                           "[Резерв]\nremote-host = backup.example.ru\nremote-port = 443\nlocal-host = 127.0.0.1\n"
                           "local-port = 8443\nlog-level = 2\n");
    const QString store = QCoreApplication::applicationDirPath() + QStringLiteral("/config.txt");
    writeFile(store, "[Files]\nconfig=" + profile.toUtf8() + "\nprogram=" + program.toUtf8() + "\n");

    auto* window = new MainWindow;
    window->resize(760, 600);
    show(window, QPoint(20, 20));

    // "Резерв" has run once, so that its log has records; it stays stopped.
    select(window, QStringLiteral("Резерв"));
    click(window, "btnStart");
    QTest::qWait(1000);
    click(window, "btnStop");
    // "Офис" carries a connection; "Склад" has no server behind it.
    select(window, QStringLiteral("Офис"));
    click(window, "btnStart");
    select(window, QStringLiteral("Склад"));
    click(window, "btnStart");
    select(window, QStringLiteral("Банк"));
    click(window, "btnStart");
    QTest::qWait(1500);
    QTcpSocket toBank;
    toBank.connectToHost(QHostAddress::LocalHost, quint16(bankPort.toUInt()));
    toBank.waitForConnected(5000);
    toBank.write("GET / HTTP/1.0\r\n");
    QTcpSocket held;
    held.connectToHost(QHostAddress::LocalHost, quint16(officePort.toUInt()));
    held.waitForConnected(5000);
    held.write("GET / HTTP/1.0\r\n");
    QTcpSocket refused;
    refused.connectToHost(QHostAddress::LocalHost, quint16(storePort.toUInt()));
    refused.waitForConnected(5000);
    refused.write("GET / HTTP/1.0\r\n");
    QTest::qWait(1500);

    const std::vector<Shot> shots = {
        {QStringLiteral("main-window.png"),
         [](MainWindow* w) {
             select(w, QStringLiteral("Склад"));
             return nullptr;
         }},
        {QStringLiteral("main-window-untrusted-root.png"),
         [](MainWindow* w) {
             select(w, QStringLiteral("Банк"));
             return nullptr;
         }},
        {QStringLiteral("main-window-running.png"),
         [](MainWindow* w) {
             select(w, QStringLiteral("Офис"));
             return nullptr;
         }},
        {QStringLiteral("main-window-certificate-picker.png"),
         [](MainWindow* w) {
             select(w, QStringLiteral("Офис"));
             // The picker runs its own event loop until closed: grabbed from inside it.
             QTimer::singleShot(800, [w] {
                 QWidget* picker = QApplication::activeModalWidget();
                 if (!picker)
                     qFatal("the certificate picker did not open");
                 picker->move(w->frameGeometry().topLeft() + QPoint(120, 150));
                 QTest::qWait(300);
                 grabRegion(w->frameGeometry().united(picker->frameGeometry()).adjusted(-10, -10, 10, 10),
                            QStringLiteral("main-window-certificate-picker.png"));
                 picker->close();
             });
             click(w, "btnChooseClientCert");
             return nullptr;
         },
         true},
        {QStringLiteral("log-viewer.png"),
         [](MainWindow* w) {
             select(w, QStringLiteral("Резерв"));
             click(w, "btnOpenLogFile");
             QWidget* viewer = topLevel("LogViewerDialog");
             viewer->resize(760, 360);
             show(viewer, QPoint(60, 300));
             return viewer;
         }},
        {QStringLiteral("settings-dialog.png"),
         [](MainWindow* w) {
             QMetaObject::invokeMethod(w, "showMainSettings");
             QWidget* settings = topLevel("QMainSettings");
             if (settings)
                 show(settings, QPoint(100, 240));
             return settings;
         }},
        {QStringLiteral("about-window.png"),
         [](MainWindow* w) {
             QMetaObject::invokeMethod(w, "showAbout");
             QWidget* about = w->findChild<QDialog*>(QString(), Qt::FindDirectChildrenOnly);
             for (QDialog* d : w->findChildren<QDialog*>())
                 if (d->inherits("AboutWidget"))
                     about = d;
             show(about, QPoint(820, 20));
             return about;
         }},
    };
    for (const Shot& shot : shots) {
        QWidget* extra = shot.open(window);
        if (shot.grabsItself)
            continue;
        QRect scene = window->frameGeometry();
        if (extra)
            scene = extra == window ? scene : scene.united(extra->frameGeometry());
        grabRegion(scene.adjusted(-10, -10, 10, 10), shot.file);
        if (extra)
            extra->close();
    }

    held.close();
    refused.close();
    toBank.close();
    delete window; // stops the running tunnels
    QFile::remove(store);
    return 0;
}
