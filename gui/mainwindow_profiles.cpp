// The connection list and the profile editor: one list entry per section of the tunnel's profile file.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "profiles/profilefile.h"

#include <QAction>
#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

namespace {

const QString connectionPrefix = QStringLiteral("Connection");
const QString badNameLabel = QStringLiteral(
    "Некорректное название подключение!\nСтрока содержит неподдерживаемые символы\nВведите другое название:");

// The tunnel's "log-level": 0 error, 1 warning, 2 info, 3 debug, 4 trace; the combo box lists the
// levels in that order, so its position is the number. Other numbers mean "error" to the tunnel,
// and a missing or unreadable number means "info".
constexpr int defaultLogLevel = 2;
constexpr int lowestLogLevel = 0;

int logLevelPosition(const ProfileFile& file, const QString& section)
{
    if (!file.contains(section, QStringLiteral("log-level")))
        return defaultLogLevel;
    bool ok = false;
    const uint number = file.value(section, QStringLiteral("log-level")).toUShort(&ok);
    if (!ok)
        return defaultLogLevel;
    return number <= 4 ? int(number) : lowestLogLevel;
}

QListWidgetItem* findEntry(const QListWidget* list, const QString& name)
{
    const auto found = list->findItems(name, Qt::MatchExactly | Qt::MatchWrap);
    return found.isEmpty() ? nullptr : found.first();
}

} // namespace

void MainWindow::createGroupsContextMenu()
{
    ui->lwGroups->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ui->lwGroups, &QWidget::customContextMenuRequested, this, &MainWindow::showContextMenuForGroupsList);

    auto* renameAction = new QAction(QStringLiteral("Переименовать"), this);
    connect(renameAction, &QAction::triggered, this, &MainWindow::triggeredRenameAction);
    auto* deleteAction = new QAction(QStringLiteral("Удалить"), this);
    connect(deleteAction, &QAction::triggered, this, &MainWindow::on_btnDeletegroup_clicked);

    groupsContextMenu = new QMenu(QStringLiteral("Context menu"), this);
    groupsContextMenu->addAction(renameAction);
    groupsContextMenu->addAction(deleteAction);
}

void MainWindow::showContextMenuForGroupsList(QPoint point)
{
    groupsContextMenu->exec(ui->lwGroups->mapToGlobal(point));
}

void MainWindow::triggeredRenameAction()
{
    on_lwGroups_doubleClicked(ui->lwGroups->currentIndex());
}

QProcess* MainWindow::createProcess(const QString& name)
{
    auto* process = new QProcess(this);
    process->setObjectName(name);
    processes.insert(name, process);
    return process;
}

bool MainWindow::isRunning(const QString& name) const
{
    const QProcess* process = processes.value(name);
    return process && process->processId() != 0;
}

void MainWindow::loadGroups(const QString& path)
{
    if (!QFileInfo::exists(path)) {
        QMessageBox::warning(this, QStringLiteral("Ошибка открытия файла"),
                             QStringLiteral("Не найден файл настроек veltrak:\n") + path, QMessageBox::Ok);
        return;
    }
    ui->lwGroups->clear();
    processes.clear();

    ProfileFile file(path);
    QString error;
    if (!file.load(&error)) {
        // The tunnel cannot read this file either; say why instead of showing an empty list.
        QMessageBox::warning(this, QStringLiteral("Ошибка открытия файла"),
                             QStringLiteral("Не удалось прочитать файл настроек veltrak:\n") + error,
                             QMessageBox::Ok);
        return;
    }
    QStringList names = file.sections();
    std::sort(names.begin(), names.end());
    for (const QString& name : qAsConst(names)) {
        createProcess(name);
        ui->lwGroups->addItem(name);
    }
    if (!names.isEmpty()) {
        ui->lwGroups->setCurrentRow(0);
        loadGroupSettings(names.first());
    }
}

void MainWindow::loadGroupSettings(const QString& name)
{
    ProfileFile file(configPath);
    file.load();
    ui->leRemoteHost->setText(file.value(name, QStringLiteral("remote-host")));
    ui->leRemotePort->setText(file.value(name, QStringLiteral("remote-port")));
    ui->leLocalHost->setText(file.value(name, QStringLiteral("local-host")));
    ui->leLocalPort->setText(file.value(name, QStringLiteral("local-port")));
    ui->leCommonName->setText(file.value(name, QStringLiteral("cn")));
    ui->leLogFile->setText(file.value(name, QStringLiteral("log-file")));
    ui->cbLogLevel->setCurrentIndex(logLevelPosition(file, name));

    ui->lblConnState->setText(isRunning(name) ? ui->lblConnState->whatsThis() : ui->lblConnState->statusTip());
}

void MainWindow::clearGroupSettings()
{
    for (QLineEdit* field : {ui->leRemoteHost, ui->leRemotePort, ui->leLocalHost, ui->leLocalPort,
                             ui->leCommonName, ui->leLogFile})
        field->clear();
    ui->cbLogLevel->setCurrentIndex(defaultLogLevel);
    ui->lblConnState->setText(ui->lblConnState->statusTip());
}

void MainWindow::saveGroupSettings(const QString& name)
{
    if (!QFileInfo::exists(configPath)) {
        const auto answer = QMessageBox::warning(
            this, QStringLiteral("Не найдены файлы"),
            QStringLiteral("Не удалось найти конфигурационный файл программы, либо файл программы veltrak.\n"
                           "Показать окно настроек для выбора файлов?"),
            QMessageBox::Yes | QMessageBox::No);
        if (answer == QMessageBox::Yes)
            showMainSettings();
    }
    if (isRunning(name))
        QMessageBox::information(this, QStringLiteral("Подключение активно"),
                                 QStringLiteral("Настройки вступят в силу после остановки соединения"),
                                 QMessageBox::Ok);
    if (configPath.isEmpty())
        return;

    const QList<QPair<QString, QString>> fields = {
        {QStringLiteral("remote-host"), ui->leRemoteHost->text()},
        {QStringLiteral("remote-port"), ui->leRemotePort->text()},
        {QStringLiteral("local-host"), ui->leLocalHost->text()},
        {QStringLiteral("local-port"), ui->leLocalPort->text()},
        {QStringLiteral("cn"), ui->leCommonName->text()},
        {QStringLiteral("log-file"), ui->leLogFile->text()},
        {QStringLiteral("log-level"), QString::number(std::max(ui->cbLogLevel->currentIndex(), lowestLogLevel))},
    };

    ProfileFile file(configPath);
    QString error;
    bool written = file.load(&error);
    for (auto field = fields.begin(); written && field != fields.end(); ++field) {
        // A blank server name means "the remote address" (the field's tool tip says so); a present
        // but empty "cn" would make the tunnel expect an empty name instead.
        if (field->first == QLatin1String("cn") && field->second.isEmpty()) {
            if (!file.hasSection(name))
                written = file.addSection(name);
            file.removeKey(name, field->first);
            continue;
        }
        written = file.setValue(name, field->first, field->second);
        if (!written)
            ProfileFile::isAcceptableValue(field->second, &error);
    }
    if (written)
        written = file.save(&error);
    if (!written)
        QMessageBox::warning(this, QStringLiteral("Ошибка сохранения"),
                             QStringLiteral("Настройки подключения не сохранены:\n") + error, QMessageBox::Ok);
}

void MainWindow::removeGroupSettings(const QString& name)
{
    if (configPath.isEmpty())
        return;
    ProfileFile file(configPath);
    QString error;
    if (!file.load(&error))
        return;
    if (!file.hasSection(name))
        return;
    file.removeSection(name);
    if (!file.save(&error))
        QMessageBox::warning(this, QStringLiteral("Ошибка сохранения"),
                             QStringLiteral("Настройки подключения не сохранены:\n") + error, QMessageBox::Ok);
}

QString MainWindow::nextGroupNumber(const QStringList& names) const
{
    // The largest number in use plus one, so that the suggestion is always free.
    int largest = 0;
    for (const QString& name : names)
        if (name.startsWith(connectionPrefix))
            largest = std::max(largest, name.mid(connectionPrefix.size()).toInt());
    return QString::number(largest + 1);
}

bool MainWindow::isAcceptableGroupName(const QString& name) const
{
    // A name is a section of the tunnel's profile file and its "-s" argument: the tunnel must be
    // able to select it (no ".", not empty, nothing the INI reader would change).
    return ProfileFile::isAcceptableSectionName(name);
}

bool MainWindow::isNameTakenInFile(const QString& name) const
{
    // An entry that stands before the first section has the same name in the tunnel's reader as a
    // section would: the file could no longer be saved with that connection in it.
    if (configPath.isEmpty() || !ProfileFile::isAcceptableSectionName(name))
        return false;
    ProfileFile file(configPath);
    return file.load() && !file.hasSection(name) && !file.canAddSection(name);
}

void MainWindow::on_btnAddGroup_clicked()
{
    QString label = QStringLiteral("Введите название нового подключения");
    QString name;
    for (;;) {
        const QString suggestion = connectionPrefix + nextGroupNumber(processes.keys());
        bool ok = false;
        name = QInputDialog::getText(this, QStringLiteral("Ввод названия нового подключения"), label,
                                     QLineEdit::Normal, suggestion, &ok);
        if (!ok)
            return;
        if (findEntry(ui->lwGroups, name) || isNameTakenInFile(name))
            label = QStringLiteral("Подключение с таким названием уже существует!\nВведите другое название");
        else if (!isAcceptableGroupName(name))
            label = badNameLabel;
        else
            break;
    }

    createProcess(name);
    ui->lwGroups->addItem(name);
    ui->lwGroups->setCurrentRow(ui->lwGroups->count() - 1);
    loadGroupSettings(name);
}

void MainWindow::on_lwGroups_doubleClicked(QModelIndex index)
{
    QListWidgetItem* entry = ui->lwGroups->item(index.row());
    if (!index.isValid() || !entry)
        return;
    const QString oldName = index.data(Qt::DisplayRole).toString();
    if (isRunning(oldName)) {
        QMessageBox::information(
            this, QStringLiteral("Невозможно изменить имя подключения"),
            QStringLiteral("В настоящее время подключение активно, остановите подключение для изменения настроек"),
            QMessageBox::Ok);
        return;
    }

    static const QRegularExpression unsupported(QStringLiteral("\\w*[\\.\\s\\,]+\\w*"));
    QString newName = oldName;
    QString label = QStringLiteral("Введите новое название подключения:");
    for (;;) {
        bool ok = false;
        newName = QInputDialog::getText(this, QStringLiteral("Изменение названия подключения"), label,
                                        QLineEdit::Normal, newName, &ok);
        if (ok && (findEntry(ui->lwGroups, newName) || isNameTakenInFile(newName))) {
            if (newName == oldName)
                return;
            label = QStringLiteral("Подключение с таким названием уже существует!\nВведите другое название:");
            newName = oldName;
            continue;
        }
        if (ok && (unsupported.match(newName).hasMatch() || !isAcceptableGroupName(newName))) {
            label = badNameLabel;
            newName = oldName;
            continue;
        }
        if (!ok)
            return;
        break;
    }

    entry->setText(newName);
    QProcess* process = processes.take(oldName);
    process->setObjectName(newName);
    processes.insert(newName, process);

    // The section keeps its place, its comments and the keys the form does not show.
    ProfileFile file(configPath);
    if (!configPath.isEmpty() && file.load() && file.hasSection(oldName)) {
        QString error;
        if (!file.renameSection(oldName, newName) || !file.save(&error))
            QMessageBox::warning(this, QStringLiteral("Ошибка сохранения"),
                                 QStringLiteral("Настройки подключения не сохранены:\n") + error, QMessageBox::Ok);
    }
    saveGroupSettings(newName);
}

void MainWindow::on_btnDeletegroup_clicked()
{
    QListWidgetItem* current = ui->lwGroups->currentItem();
    if (!current)
        return;
    const QString name = current->text();
    if (isRunning(name)) {
        QMessageBox::information(this, QStringLiteral("Невозможно удалить подключение"),
                                 QStringLiteral("Подключение активно, остановите подключение для его удаления"),
                                 QMessageBox::Ok);
        return;
    }

    processes.remove(name);
    removeGroupSettings(name);
    const int row = ui->lwGroups->currentRow();
    delete ui->lwGroups->takeItem(row);
    ui->lwGroups->setCurrentRow(row > 0 ? row - 1 : 0);
    if (QListWidgetItem* next = ui->lwGroups->currentItem())
        loadGroupSettings(next->text());
    else
        clearGroupSettings();
}

void MainWindow::on_btnSave_clicked()
{
    if (QListWidgetItem* current = ui->lwGroups->currentItem())
        saveGroupSettings(current->text());
}

void MainWindow::on_lwGroups_clicked(QModelIndex)
{
    QListWidgetItem* current = ui->lwGroups->currentItem();
    if (!current)
        return;
    current->setData(Qt::DecorationRole, QIcon(QString()));
    loadGroupSettings(current->text());
}

void MainWindow::on_btnChangeLogFile_clicked()
{
    const QFileInfo current(ui->leLogFile->text());
    const QString startDir = !ui->leLogFile->text().isEmpty() && current.exists()
                                 ? current.absolutePath()
                                 : QCoreApplication::applicationDirPath();
    const QString chosen = QFileDialog::getSaveFileName(this, QStringLiteral("Создайте файл для записи лога"),
                                                        startDir,
                                                        QStringLiteral(" Файлы лога (*.log);;Все файлы (*.*)"));
    if (chosen.isEmpty())
        return;
    ui->leLogFile->setText(chosen);
    if (!QFileInfo::exists(chosen)) {
        // Created with the usual permissions: the tunnel writes it and the user reads it.
        QFile file(chosen);
        file.open(QIODevice::WriteOnly);
        file.close();
    }
}

void MainWindow::on_btnOpenLogFile_clicked()
{
    // The tunnel runs in its program's folder, so its relative and default log paths start there.
    const QFileInfo program(programPath);
    const QString base = program.exists() ? program.absolutePath() : QCoreApplication::applicationDirPath();

    QString path = ui->leLogFile->text();
    if (!path.isEmpty() && QFileInfo(path).isRelative())
        path = QDir(base).filePath(path);
    if (!QFileInfo::exists(path)) {
        const QListWidgetItem* current = ui->lwGroups->currentItem();
        path = base + QStringLiteral("/logs/") + (current ? current->text() : QString()) + QStringLiteral(".log");
        qDebug() << path;
    }

    if (QFileInfo::exists(path))
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    else
        QMessageBox::warning(this, QStringLiteral("Файл не найден"),
                             QStringLiteral("Файл по адресу ") + ui->leLogFile->text() + QStringLiteral(" не нйден"),
                             QMessageBox::Ok);
}
