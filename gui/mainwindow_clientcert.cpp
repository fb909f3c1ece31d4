// The "Сертификат:" row: which client certificate a profile presents (its "client-cert" key), read
// from the user's store the way the tunnel reads it, and chosen in the picker dialog.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "certificates/certificatepickerdialog.h"
#include "certificates/certificatesummary.h"
#include "profiles/profilefile.h"

namespace {

// Days before its end from which a certificate is announced on the form and in the tray.
constexpr int expiryWarningDays = 30;

QString validToText(const CertificateSummary& cert)
{
    return cert.validTo.toLocalTime().date().toString(QStringLiteral("dd.MM.yyyy"));
}

QString describe(const QString& value, const CertificateSummary& cert)
{
    if (cert.ambiguous)
        return QStringLiteral("«%1»: подходит несколько сертификатов — выберите один").arg(value);
    // Without a value the tunnel takes the store's only certificate with a key, or the one the
    // server's request narrows several down to.
    if (!cert.found && value.isEmpty())
        return QStringLiteral("выбирается автоматически");
    if (!cert.found)
        return QStringLiteral("«%1»: в хранилище нет такого сертификата с ключом").arg(value);
    QString text = cert.subject + QStringLiteral(", действителен до ") + validToText(cert);
    if (cert.automatic)
        text = QStringLiteral("выбирается автоматически: ") + text;
    return text;
}

QString expiryWarning(const CertificateSummary& cert)
{
    if (!cert.expiresWithinDays(expiryWarningDays))
        return QString();
    if (cert.validTo <= QDateTime::currentDateTimeUtc())
        return QStringLiteral("Срок действия сертификата «%1» истёк %2").arg(cert.subject, validToText(cert));
    return QStringLiteral("Срок действия сертификата «%1» истекает %2").arg(cert.subject, validToText(cert));
}

} // namespace

void MainWindow::showClientCertificate()
{
    const CertificateSummary cert = describeClientCert(formClientCert);
    const bool problem = cert.ambiguous || (!cert.found && !formClientCert.isEmpty());
    ui->lblClientCert->setText(describe(formClientCert, cert));
    ui->lblClientCert->setStyleSheet(problem ? QStringLiteral("color: #b00020;") : QString());
    ui->lblClientCert->setToolTip(cert.found ? cert.subjectLine + QStringLiteral("\nИздатель: ") + cert.issuer +
                                                   QStringLiteral("\nОтпечаток: ") + cert.thumbprint
                                             : QString());
    const QString warning = expiryWarning(cert);
    ui->lblClientCertWarning->setText(warning);
    ui->lblClientCertWarning->setVisible(!warning.isEmpty());
}

void MainWindow::announceExpiringClientCertificate(const QString& name)
{
    if (name.isEmpty() || expiryAnnounced.contains(name))
        return;
    ProfileFile file(configPath);
    if (!file.load())
        return;
    const QString warning = expiryWarning(describeClientCert(file.value(name, QStringLiteral("client-cert"))));
    if (warning.isEmpty())
        return;
    expiryAnnounced.insert(name);
    const QString host = file.value(name, QStringLiteral("remote-host"));
    const QString title = host.isEmpty() ? name
                                         : name + QStringLiteral(" (") + host + QLatin1Char(':') +
                                               file.value(name, QStringLiteral("remote-port")) + QLatin1Char(')');
    queueNotification(title, warning);
}

void MainWindow::on_btnChooseClientCert_clicked()
{
    const QString chosen = CertificatePickerDialog::choose(this, formClientCert);
    if (chosen.isNull())
        return;
    // The store may have changed in the picker (an import) even when the choice did not.
    if (chosen != formClientCert) {
        formClientCert = chosen;
        markFormEdited();
    }
    showClientCertificate();
}
