// Takes the documentation screenshot of the certificate picker on a real X server
// (take-screenshot.sh starts one under Xvfb), over a store with the test certificates.
#include "certificates/certificatepickerdialog.h"

#include "test_certs.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <cstdio>

namespace {

void copyPrivate(const std::string& from, const QString& to)
{
    // Mode 0600 leaves the copy readable and writable by its owner alone, whatever mode
    // QFile::copy carried over from the source.
    QFile::copy(QString::fromStdString(from), to);
    ::chmod(QFile::encodeName(to).constData(), 0600);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output.png>\n", argv[0]);
        return 2;
    }
    QTemporaryDir dir;
    // Set before the dialog is built, so that the picker lists this temporary store and not the
    // user's own.
    qputenv("VELTRAK_CERT_STORE", QFile::encodeName(dir.filePath(QStringLiteral("store"))));
    const QString my = dir.filePath(QStringLiteral("store/MY"));
    QDir().mkpath(my);
    const auto& certs = veltrak::test::generated_test_certs();
    copyPrivate(certs.client_gost_pem, my + QStringLiteral("/test.pem"));
    copyPrivate(certs.client_foreign_pem, my + QStringLiteral("/foreign.pem"));
    copyPrivate(certs.file("server-expired.crt"), my + QStringLiteral("/expired.crt"));

    QApplication app(argc, argv);
    CertificatePickerDialog dialog(nullptr, QStringLiteral("Foreign"));
    dialog.show();
    if (!QTest::qWaitForWindowExposed(&dialog))
        qWarning("window not exposed");
    // Exposure says that the window is on screen, not that its contents are drawn: the pause gives
    // painting some time before the grab.
    QTest::qWait(300);
    // The frame takes in the window manager's title bar and borders. Window 0 stands for the whole
    // screen, which is cut down to that rectangle.
    const QRect frame = dialog.frameGeometry();
    const QPixmap shot =
        QGuiApplication::primaryScreen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    if (!shot.save(QString::fromLocal8Bit(argv[1])))
        return 1;
    std::printf("%s\n", argv[1]);
    return 0;
}
