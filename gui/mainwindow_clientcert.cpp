// The "Сертификат:" row: which client certificate a profile presents (its "client-cert" key).
// The picker dialog is wired here; without it the row shows the value and the button is hidden.
#include "mainwindow.h"
#include "ui_mainwindow.h"

bool MainWindow::hasClientCertificatePicker() const
{
    return false;
}

QString MainWindow::chooseClientCertificate(const QString& current)
{
    Q_UNUSED(current);
    return QString();
}

QString MainWindow::describeClientCertificate(const QString& value) const
{
    return value.isEmpty() ? QStringLiteral("выбирается автоматически") : value;
}

void MainWindow::on_btnChooseClientCert_clicked()
{
    const QString chosen = chooseClientCertificate(formClientCert);
    if (chosen.isNull() || chosen == formClientCert)
        return;
    formClientCert = chosen;
    ui->lblClientCert->setText(describeClientCertificate(chosen));
    markFormEdited();
}
