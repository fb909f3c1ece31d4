/*
 * Adds root certificates from a file to the trusted ones after the user has confirmed them. run
 * only picks the file; importFile reads it, shows each candidate's subject and SHA-256
 * fingerprint, and writes to the store only after a Yes. Both return true only if at least one
 * certificate was newly added.
 */
#include "rootcertificateimport.h"

#include "cert_store_edit.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

#include <ctime>

namespace vp = veltrak::platform;

namespace {

const QString title = QStringLiteral("Добавление корневого сертификата");

} // namespace

bool RootCertificateImport::run(QWidget* parent)
{
    const QString path = QFileDialog::getOpenFileName(
        parent, title, QDir::homePath(),
        QStringLiteral("Сертификаты (*.cer *.crt *.der *.pem *.p7b *.p7c);;Все файлы (*)"));
    // A cancelled file dialog gives an empty path, which counts as nothing added and shows no
    // message.
    return !path.isEmpty() && importFile(parent, path);
}

bool RootCertificateImport::importFile(QWidget* parent, const QString& path)
{
    // The file stays in scope for the whole function, because the candidates below are bare
    // pointers that nothing here frees.
    const vp::parsed_file file = vp::read_cert_file(QFile::encodeName(path).toStdString(), nullptr);
    std::vector<X509*> roots;
    try {
        // A store_error here is reported as a file without a certificate, and the error's own text
        // is not shown.
        roots = vp::root_candidates(file);
    } catch (const vp::store_error&) {
        QMessageBox::warning(parent, title,
                             QStringLiteral("В файле %1 нет сертификата: выберите файл корневого сертификата "
                                            "(PEM, DER или PKCS#7)")
                                 .arg(QFileInfo(path).fileName()));
        return false;
    }

    QString text = roots.size() == 1 ? QStringLiteral("Добавить в доверенные корневой сертификат?\n")
                                     : QStringLiteral("Добавить в доверенные корневые сертификаты?\n");
    // Taken once, so every certificate in the file is judged against the same moment.
    const std::time_t now = std::time(nullptr);
    for (X509* cert : roots) {
        const vp::cert_description d = vp::describe_certificate(cert, nullptr, now);
        text += QStringLiteral("\n%1\nSHA-256: %2\n")
                    .arg(QString::fromStdString(d.subject), QString::fromStdString(d.sha256));
        // Expiry only adds a line to the question; the decision stays with the user.
        if (d.expired)
            text += QStringLiteral("Срок действия этого сертификата истёк.\n");
    }
    text += QStringLiteral("\nСверьте отпечаток с тем, что сообщил банк.");
    // No is the default, so trust is never granted by just pressing Enter.
    if (QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) !=
        QMessageBox::Yes)
        return false;
    try {
        const int added = vp::add_root_certificates(roots);
        if (added == 0)
            QMessageBox::information(parent, title, QStringLiteral("Эти сертификаты уже в числе доверенных"));
        // Zero means that all of them were trusted already: the user is told so, and the result is
        // false although nothing failed.
        return added > 0;
    } catch (const vp::store_error& e) {
        QMessageBox::warning(
            parent, title,
            QStringLiteral("Корневые сертификаты не добавлены: %1").arg(QString::fromStdString(e.what())));
        return false;
    }
}
