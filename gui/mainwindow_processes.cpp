// One tunnel process per connection: start, stop, restart, and what the processes report.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QColor>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>

namespace {

const QColor requestedColor(255, 233, 113, 255);
const QColor runningColor(113, 255, 129, 255);

// A tunnel asked to end closes its connections and flushes its log; one that has not ended by
// then is killed, so Stop never holds the window longer than this (plus the kill itself).
constexpr int stopGraceMs = 3000;

} // namespace

QListWidgetItem* MainWindow::itemForProcess(const QObject* process) const
{
    if (!process)
        return nullptr;
    const auto found = ui->lwGroups->findItems(process->objectName(), Qt::MatchExactly | Qt::MatchWrap);
    return found.isEmpty() ? nullptr : found.first();
}

void MainWindow::stopProcess(QProcess* process)
{
    process->terminate();
    if (!process->waitForFinished(stopGraceMs)) {
        process->kill();
        process->waitForFinished(stopGraceMs);
    }
}

void MainWindow::on_btnStart_clicked()
{
    if (!QFileInfo::exists(programPath)) {
        QMessageBox::warning(this, QStringLiteral("Невозможно запустить процесс"),
                             QStringLiteral("Не найден файл программы.\nВозможно, не указан путь к файлу veltrak.exe"),
                             QMessageBox::Ok);
        return;
    }
    QListWidgetItem* current = ui->lwGroups->currentItem();
    if (!current)
        return;
    const QString name = current->text();
    QProcess* process = processes.value(name);
    if (!process || process->processId() != 0)
        return;

    // Relative paths in the profile (default log and certificate files) start at the program's folder.
    process->setWorkingDirectory(QFileInfo(programPath).absolutePath());
    const QStringList arguments = {QStringLiteral("--config"), configPath, QStringLiteral("-s"), name};

    connect(process, &QProcess::errorOccurred, this, &MainWindow::processError, Qt::UniqueConnection);
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &MainWindow::processFinished, Qt::UniqueConnection);
    connect(process, &QProcess::stateChanged, this, &MainWindow::processStateChenged, Qt::UniqueConnection);
    connect(process, &QProcess::readyReadStandardError, this, &MainWindow::processReadyReadError,
            Qt::UniqueConnection);
    connect(process, &QProcess::started, this, &MainWindow::processStarted, Qt::UniqueConnection);

    current->setBackground(requestedColor);
    process->start(programPath, arguments, QIODevice::ReadWrite);
}

void MainWindow::on_btnStop_clicked()
{
    QListWidgetItem* current = ui->lwGroups->currentItem();
    if (!current)
        return;
    QProcess* process = processes.value(current->text());
    if (!process || process->processId() == 0)
        return;
    current->setBackground(requestedColor);
    stopProcess(process);
}

void MainWindow::on_btnRestart_clicked()
{
    on_btnStop_clicked();
    on_btnStart_clicked();
}

void MainWindow::processStateChenged(QProcess::ProcessState newState)
{
    const QString name = sender()->objectName();
    QListWidgetItem* item = itemForProcess(sender());
    const bool isCurrent = item && item == ui->lwGroups->currentItem();

    if (newState == QProcess::NotRunning) {
        if (isCurrent) {
            ui->lblConnState->setText(ui->lblConnState->statusTip());
            ui->lblConnState->setToolTip(QStringLiteral("Подключение остановлено"));
        }
        if (item)
            item->setBackground(QColor(Qt::white));
    } else if (newState == QProcess::Running) {
        if (isCurrent) {
            ui->lblConnState->setText(ui->lblConnState->whatsThis());
            ui->lblConnState->setToolTip(QStringLiteral("Подключение активно"));
        }
        if (item)
            item->setBackground(runningColor);
        showNotification(QStringLiteral("Подключение запущено"),
                         QStringLiteral("Подключение ") + name + QStringLiteral(" было запущено"),
                         QSystemTrayIcon::Information);
    }
}

void MainWindow::processFinished(int, QProcess::ExitStatus)
{
    const QString name = sender()->objectName();
    trayMessages << QStringLiteral("Подключение остановлено")
                 << QStringLiteral("Подключение ") + name + QStringLiteral(" было остановлено");
    showTrayIconMessage();

    QListWidgetItem* item = itemForProcess(sender());
    if (item && item != ui->lwGroups->currentItem())
        item->setData(Qt::DecorationRole, QIcon(QStringLiteral(":/img/images/error.png")));
}

void MainWindow::processReadyReadError()
{
    auto* process = qobject_cast<QProcess*>(sender());
    if (!process)
        return;
    const QByteArray data = process->readAllStandardError();
    qDebug() << QString::fromLocal8Bit(data);
    qDebug() << data.size();
    if (data.isEmpty())
        return;

    QFile log(QStringLiteral("log"));
    if (log.open(QIODevice::WriteOnly | QIODevice::Append)) {
        log.write(data);
        log.close();
    }
    // The QByteArray overload stops at the first NUL byte; the file above keeps every byte.
    trayMessages << QStringLiteral("Ошибка") << QString::fromLocal8Bit(data);
    showTrayIconMessage();
}

void MainWindow::processError(QProcess::ProcessError)
{
}

void MainWindow::processStarted()
{
}
