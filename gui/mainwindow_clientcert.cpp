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
    return cert.automatic ? cert.subject + QStringLiteral(" (выбран автоматически)") : cert.subject;
}

// The second line of the row: the end of validity, or the warning when it is near or past.
QString validity(const CertificateSummary& cert, bool* warning)
{
    *warning = cert.expiresWithinDays(expiryWarningDays);
    if (!cert.found)
        return QString();
    if (!*warning)
        return QStringLiteral("действителен до ") + validToText(cert);
    if (cert.validTo <= QDateTime::currentDateTimeUtc())
        return QStringLiteral("Срок действия сертификата «%1» истёк %2").arg(cert.subject, validToText(cert));
    return QStringLiteral("Срок действия сертификата «%1» истекает %2").arg(cert.subject, validToText(cert));
}

} // namespace

void MainWindow::showClientCertificate()
{
    const CertificateSummary cert = describeClientCert(formClientCert);
    const bool problem = cert.ambiguous || (!cert.found && !formClientCert.isEmpty());
    // One line each, cut by a narrow window: the tool tips hold the whole texts.
    const QString text = describe(formClientCert, cert);
    ui->lblClientCert->setText(text);
    ui->lblClientCert->setStyleSheet(problem ? QStringLiteral("color: #b00020;") : QString());
    ui->lblClientCert->setToolTip(cert.found ? cert.subjectLine + QStringLiteral("\nИздатель: ") + cert.issuer +
                                                   QStringLiteral("\nОтпечаток: ") + cert.thumbprint
                                             : text);
    bool warning = false;
    const QString validTo = validity(cert, &warning);
    ui->lblClientCertValidity->setText(validTo);
    ui->lblClientCertValidity->setToolTip(validTo);
    ui->lblClientCertValidity->setStyleSheet(warning ? QStringLiteral("color: #b00020; font-weight: bold;") : QString());
    ui->lblClientCertValidity->setVisible(!validTo.isEmpty());
}

void MainWindow::announceExpiringClientCertificate(const QString& name)
{
    if (name.isEmpty() || expiryAnnounced.contains(name))
        return;
    ProfileFile file(configPath);
    if (!file.load())
        return;
    bool warning = false;
    const QString text = validity(describeClientCert(file.value(name, QStringLiteral("client-cert"))), &warning);
    if (!warning)
        return;
    expiryAnnounced.insert(name);
    const QString host = file.value(name, QStringLiteral("remote-host"));
    const QString title = host.isEmpty() ? name
                                         : name + QStringLiteral(" (") + host + QLatin1Char(':') +
                                               file.value(name, QStringLiteral("remote-port")) + QLatin1Char(')');
    queueNotification(title, text);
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
