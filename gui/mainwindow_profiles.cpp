// The connection list and the profile editor: one list entry per section of the tunnel's profile file.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "logviewer/logviewerdialog.h"
#include "profiles/profilefile.h"
#include "profiles/proxysetting.h"
#include "tunnels/localtlsfiles.h"
#include "tunnels/profiletunnel.h"
#include "tunnels/tunnelworkdir.h"

#include <QAction>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QRegularExpression>
#include <QShortcut>

#include <algorithm>

namespace {

// Keeps the connection list, the form and the profile file in step. Selecting an entry settles
// unsaved edits of the previous profile and then fills the form from the file; saving writes the
// form back into the profile's section. formGroup names the profile the form shows, formEdited
// tells that it has unsaved edits, and loadingForm keeps the code's own filling from counting as
// one. A list entry, its tunnel in the tunnels map and, once saved, its file section share one
// name, so adding, renaming and deleting have to treat them together.
const QString connectionPrefix = QStringLiteral("Connection");
const QString badNameLabel = QStringLiteral(
    "Некорректное название подключение!\nСтрока содержит неподдерживаемые символы\nВведите другое название:");

// The tunnel's "log-level": 0 error, 1 warning, 2 info, 3 debug, 4 trace; the combo box lists the
// levels in that order, so its position is the number. Other numbers mean "error" to the tunnel,
// and a missing or unreadable number means "info".
constexpr int defaultLogLevel = 2;
// Also the floor when saving, for a combo box without a current entry, whose index is -1.
constexpr int lowestLogLevel = 0;

int logLevelPosition(const ProfileFile& file, const QString& section)
{
    // "3" gives position 3 and "7" gives 0. An absent key, "abc" or "70000", which does not fit a
    // ushort, gives 2.
    if (!file.contains(section, QStringLiteral("log-level")))
        return defaultLogLevel;
    bool ok = false;
    const uint number = file.value(section, QStringLiteral("log-level")).toUShort(&ok);
    if (!ok)
        return defaultLogLevel;
    return number <= 4 ? int(number) : lowestLogLevel;
}

// A default path as the form shows it: the home folder as "~", so the file name stays in view.
QString shortPath(const QString& path)
{
    const QString home = QDir::homePath();
    // The slash belongs to the test: with the home folder /home/user, the path /home/user2/a.pem
    // is not shortened, while /home/user/certs/a.pem becomes ~/certs/a.pem.
    if (path.startsWith(home + QLatin1Char('/')))
        return QStringLiteral("~") + QDir::toNativeSeparators(path.mid(home.size()));
    return QDir::toNativeSeparators(path);
}

QListWidgetItem* findEntry(const QListWidget* list, const QString& name)
{
    // Compares the whole text and its case, so "Work" does not find "work". Callers get null when
    // there is no such entry.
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
    // The menu, the delete button and the Delete key share this handler, and with it the check for
    // a running tunnel and the question.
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
    // Takes the same way as a double click. Without a current entry the index is invalid and the
    // handler returns at once.
    on_lwGroups_doubleClicked(ui->lwGroups->currentIndex());
}

QString MainWindow::currentGroupName() const
{
    const QListWidgetItem* current = ui->lwGroups->currentItem();
    // An empty name stands for "nothing selected"; callers test for it.
    return current ? current->text() : QString();
}

void MainWindow::createShortcuts()
{
    // Enter saves from anywhere in the window; the list's own Enter is the same wish.
    for (const QKeySequence& key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)})
        connect(new QShortcut(key, this), &QShortcut::activated, this, &MainWindow::on_btnSave_clicked);
    connect(new QShortcut(QKeySequence::New, this), &QShortcut::activated, this, &MainWindow::on_btnAddGroup_clicked);
    auto* remove = new QShortcut(QKeySequence::Delete, ui->lwGroups);
    // Works only while the list itself has the focus, so that Delete in a text field still removes
    // a character.
    remove->setContext(Qt::WidgetShortcut);
    connect(remove, &QShortcut::activated, this, &MainWindow::on_btnDeletegroup_clicked);
}

void MainWindow::watchFormEdits()
{
    // textChanged, unlike textEdited, is also sent when code sets the text. A file picked in a
    // dialog therefore counts as an edit, and loadingForm has to mask the filling of the form. A
    // new field must be connected here, or its edits are lost without a question.
    for (QLineEdit* field : {ui->leRemoteHost, ui->leLocalHost, ui->leCommonName, ui->leLogFile, ui->leCertFile,
                             ui->leKeyFile, ui->leDhFile, ui->leProxyAddress, ui->leProxyUser, ui->leProxyPassword})
        connect(field, &QLineEdit::textChanged, this, &MainWindow::markFormEdited);
    for (QSpinBox* port : {ui->sbRemotePort, ui->sbLocalPort})
        connect(port, QOverload<int>::of(&QSpinBox::valueChanged), this, &MainWindow::markFormEdited);
    connect(ui->cbLogLevel, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &MainWindow::markFormEdited);
    connect(ui->cbAutostart, &QCheckBox::toggled, this, &MainWindow::markFormEdited);
    for (QToolButton* button : {ui->btnChooseCertFile, ui->btnChooseKeyFile, ui->btnChooseDhFile}) {
        connect(button, &QToolButton::clicked, this, [this, button] {
            QLineEdit* field = button == ui->btnChooseCertFile ? ui->leCertFile
                               : button == ui->btnChooseKeyFile ? ui->leKeyFile
                                                                 : ui->leDhFile;
            // An empty field opens the dialog in the certs folder of the tunnels' work folder, a
            // filled one in the folder of the file it names.
            const QString start = field->text().isEmpty() ? tunnelWorkDir() + QStringLiteral("/certs")
                                                          : QFileInfo(field->text()).absolutePath();
            const QString chosen = QFileDialog::getOpenFileName(
                this, QStringLiteral("Выберите файл"), start,
                QStringLiteral("Файлы PEM (*.pem *.crt *.key *.cer);;Все файлы (*)"));
            // A cancelled dialog gives an empty string and leaves the field as it was.
            if (!chosen.isEmpty())
                field->setText(chosen);
        });
    }
}

void MainWindow::markFormEdited()
{
    // Without a formGroup, as after clearGroupSettings, there is no profile the edit could be
    // saved to.
    if (!loadingForm && !formGroup.isEmpty())
        formEdited = true;
}

// True tells the caller to go on, false to stay with the present profile. Cancel gives false, and
// so does a save that fails, so that the edits are still in the form to be corrected.
bool MainWindow::settleUnsavedEdits()
{
    if (!formEdited || formGroup.isEmpty())
        return true;
    const auto answer = QMessageBox::question(
        this, QStringLiteral("Несохраненные изменения"),
        QStringLiteral("Настройки подключения %1 изменены. Сохранить изменения?").arg(formGroup),
        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
    if (answer == QMessageBox::Cancel)
        return false;
    // saveGroupSettings clears formEdited itself once the file is written.
    if (answer == QMessageBox::Yes)
        return saveGroupSettings(formGroup);
    // Only the flag is dropped; the fields keep their text until the form is next filled or
    // cleared.
    formEdited = false;
    return true;
}

QString MainWindow::askGroupName(const QString& title, const QString& label, const QString& text, bool* ok)
{
    QInputDialog dialog(this);
    dialog.setWindowTitle(title);
    dialog.setLabelText(label);
    dialog.setTextValue(text);
    // The window manager cuts a title wider than the dialog; the dialog's own layout sets its
    // minimum from its contents, so the field is made wide enough.
    if (auto* field = dialog.findChild<QLineEdit*>())
        field->setMinimumWidth(dialog.fontMetrics().horizontalAdvance(title) + 160);
    *ok = dialog.exec() == QDialog::Accepted;
    // A cancelled dialog and an accepted empty field both give an empty string; ok tells them
    // apart.
    return *ok ? dialog.textValue() : QString();
}

void MainWindow::loadGroups(const QString& path)
{
    // A missing file leaves the list, the form and the tunnels as they were.
    if (!QFileInfo::exists(path)) {
        QMessageBox::warning(this, QStringLiteral("Ошибка открытия файла"),
                             QStringLiteral("Не найден файл настроек veltrak:\n") + path, QMessageBox::Ok);
        return;
    }
    // Both are reset before the list is cleared, so that a change of the current entry on the way
    // finds no edits to offer for saving. Callers who want them kept settle them first, as
    // reloadAppSettings does.
    formEdited = false;
    formGroup.clear();
    ui->lwGroups->clear();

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
    // A tunnel that still runs keeps its entry even when the new file lacks its profile.
    for (ProfileTunnel* tunnel : tunnels.values()) {
        // values() returns a copy, so tunnels can be taken out of the map inside the loop. Running
        // ones without a section are appended after the sort and so stand at the end of the list;
        // idle ones are deleted.
        if (names.contains(tunnel->name()))
            continue;
        if (tunnel->isRunning())
            names.append(tunnel->name());
        else
            delete tunnels.take(tunnel->name());
    }
    for (const QString& name : qAsConst(names)) {
        // A tunnel already in the map is kept with its state, so reading the file again does not
        // disturb a running connection.
        if (!tunnels.contains(name))
            createTunnel(name);
        // The entry has to exist before showTunnelState, which looks it up by its text to colour
        // it.
        ui->lwGroups->addItem(name);
        showTunnelState(tunnels.value(name));
    }
    if (!names.isEmpty())
        ui->lwGroups->setCurrentRow(0);
    // showTunnelState does this too, but a list without names never reaches it.
    updateTrayState();
}

void MainWindow::loadGroupSettings(const QString& name)
{
    ProfileFile file(configPath);
    file.load();
    const auto value = [&](const char* key) { return file.value(name, QLatin1String(key)); };
    // Masks the change signals that the setters below send. formGroup still names the previous
    // profile here and is changed only when the fields are filled.
    loadingForm = true;
    ui->leRemoteHost->setText(value("remote-host"));
    // A missing or unreadable port becomes 0, which saveGroupSettings refuses. This is what a
    // newly added profile without a section shows.
    ui->sbRemotePort->setValue(value("remote-port").toInt());
    ui->leLocalHost->setText(value("local-host"));
    ui->sbLocalPort->setValue(value("local-port").toInt());
    ui->leCommonName->setText(value("cn"));
    ui->leLogFile->setText(value("log-file"));
    ui->cbLogLevel->setCurrentIndex(logLevelPosition(file, name));
    ui->leCertFile->setText(value("cert-filename"));
    ui->leKeyFile->setText(value("key-filename"));
    ui->leDhFile->setText(value("dh-filename"));
    ui->cbAutostart->setChecked(value("panel-autostart") == QLatin1String("1"));
    // The certificate choice lives in this member and not in an input field. It must be set before
    // showClientCertificate, which reads it.
    formClientCert = value("client-cert");
    showClientCertificate();
    // The file holds the proxy as one value, the form as three fields; toProfileValue joins them
    // again on saving.
    const ProxySetting proxy = ProxySetting::fromProfileValue(value("proxy"));
    ui->leProxyAddress->setText(proxy.address);
    ui->leProxyUser->setText(proxy.user);
    ui->leProxyPassword->setText(proxy.password);
    loadingForm = false;

    // The placeholders show the paths that apply while the fields are empty. For the log,
    // logPathFor reads the saved profile, so a path typed but not saved does not count.
    const LocalTlsFiles defaults = defaultLocalTlsFiles(tunnelWorkDir());
    ui->leCertFile->setPlaceholderText(shortPath(defaults.cert));
    ui->leKeyFile->setPlaceholderText(shortPath(defaults.key));
    ui->leDhFile->setPlaceholderText(shortPath(defaults.dh));
    ui->leLogFile->setPlaceholderText(shortPath(logPathFor(name)));

    formGroup = name;
    formEdited = false;
    showCurrentTunnelState();
    // Comes back on each selection, but a name that was already warned about is skipped.
    announceExpiringClientCertificate(name);
}

void MainWindow::clearGroupSettings()
{
    // The fields are emptied under the same mask as in loadGroupSettings.
    loadingForm = true;
    for (QLineEdit* field : {ui->leRemoteHost, ui->leLocalHost, ui->leCommonName, ui->leLogFile, ui->leCertFile,
                             ui->leKeyFile, ui->leDhFile, ui->leProxyAddress, ui->leProxyUser, ui->leProxyPassword})
        field->clear();
    ui->sbRemotePort->setValue(0);
    ui->sbLocalPort->setValue(0);
    ui->cbLogLevel->setCurrentIndex(defaultLogLevel);
    ui->cbAutostart->setChecked(false);
    formClientCert.clear();
    showClientCertificate();
    loadingForm = false;
    // From here on typing in the form is not taken as an edit, until a profile is loaded.
    formGroup.clear();
    formEdited = false;
    ui->lblConnState->setText(QStringLiteral("Остановлен"));
    ui->lwErrors->clear();
}

// Writes the form into the section of the given name and returns true only when the file was
// written. Callers rely on false to stop: the start button does not start the tunnel, and
// settleUnsavedEdits keeps the form where it is.
bool MainWindow::saveGroupSettings(const QString& name)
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
    // Tested after the question above, because the settings window may have changed the path.
    if (configPath.isEmpty())
        return false;
    // 0 stands for "no port given", the value that an empty profile shows. The check comes before
    // the file is touched.
    if (ui->sbRemotePort->value() == 0 || ui->sbLocalPort->value() == 0) {
        QMessageBox::warning(this, QStringLiteral("Ошибка сохранения"),
                             QStringLiteral("Настройки подключения не сохранены:\nукажите порт (1–65535)"),
                             QMessageBox::Ok);
        return false;
    }

    // Empty optional fields leave their key out: the tunnel then uses its default (for "cn": the
    // remote address, as the field's tool tip says; a present but empty "cn" would expect "").
    const QList<QPair<QString, QString>> fields = {
        {QStringLiteral("remote-host"), ui->leRemoteHost->text()},
        {QStringLiteral("remote-port"), QString::number(ui->sbRemotePort->value())},
        {QStringLiteral("local-host"), ui->leLocalHost->text()},
        {QStringLiteral("local-port"), QString::number(ui->sbLocalPort->value())},
        {QStringLiteral("cn"), ui->leCommonName->text()},
        {QStringLiteral("log-file"), ui->leLogFile->text()},
        {QStringLiteral("log-level"), QString::number(std::max(ui->cbLogLevel->currentIndex(), lowestLogLevel))},
        {QStringLiteral("cert-filename"), ui->leCertFile->text()},
        {QStringLiteral("key-filename"), ui->leKeyFile->text()},
        {QStringLiteral("dh-filename"), ui->leDhFile->text()},
        {QStringLiteral("client-cert"), formClientCert},
        {QStringLiteral("panel-autostart"), ui->cbAutostart->isChecked() ? QStringLiteral("1") : QString()},
        {QStringLiteral("proxy"),
         ProxySetting{ui->leProxyAddress->text(), ui->leProxyUser->text(), ui->leProxyPassword->text()}
             .toProfileValue()},
    };
    // Keys not listed here are written even when empty. "log-file" is one of them, and logPathFor
    // reads its empty value as the default path. An unticked autostart box gives an empty value
    // and so removes its key.
    const QStringList optional = {QStringLiteral("cn"), QStringLiteral("cert-filename"), QStringLiteral("key-filename"),
                                  QStringLiteral("dh-filename"), QStringLiteral("client-cert"),
                                  QStringLiteral("panel-autostart"), QStringLiteral("proxy")};

    // The values go into a fresh reading of the file, so that other sections and the keys the form
    // does not show are carried over.
    ProfileFile file(configPath);
    QString error;
    // written carries the result through the steps: after the first failure the later ones are
    // skipped and error is shown at the end.
    bool written = file.load(&error);
    // A profile added in the list gets its section here, at its first save.
    if (written && !file.hasSection(name))
        written = file.addSection(name);
    // The changes stay in memory until save(), so a refused value leaves the file on disk
    // untouched.
    for (auto field = fields.begin(); written && field != fields.end(); ++field) {
        if (optional.contains(field->first) && field->second.isEmpty()) {
            file.removeKey(name, field->first);
            continue;
        }
        written = file.setValue(name, field->first, field->second);
        // Called only for its message: setValue tells that it refused the value, but not why.
        if (!written)
            ProfileFile::isAcceptableValue(field->second, &error);
    }
    if (written)
        written = file.save(&error);
    // A proxy password is a secret: the tunnel refuses a profile file that others can read.
    if (written && !ui->leProxyPassword->text().isEmpty() &&
        !QFile::setPermissions(configPath, QFile::ReadOwner | QFile::WriteOwner)) {
        written = false;
        error = configPath + QStringLiteral(": не удалось закрыть файл от других пользователей");
    }
    if (!written) {
        QMessageBox::warning(this, QStringLiteral("Ошибка сохранения"),
                             QStringLiteral("Настройки подключения не сохранены:\n") + error, QMessageBox::Ok);
        return false;
    }
    // The flag belongs to the profile in the form, so saving under another name must not clear it.
    if (name == formGroup)
        formEdited = false;
    // The file is saved, but a running tunnel is not restarted here; the user is told to do it.
    // The result is still true.
    if (isRunning(name))
        QMessageBox::information(this, QStringLiteral("Подключение активно"),
                                 QStringLiteral("Настройки вступят в силу после перезапуска подключения"),
                                 QMessageBox::Ok);
    return true;
}

void MainWindow::removeGroupSettings(const QString& name)
{
    if (configPath.isEmpty())
        return;
    ProfileFile file(configPath);
    QString error;
    if (!file.load(&error))
        return;
    // A profile that was added but never saved has no section, so there is nothing to remove and
    // nothing to report.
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
    // Connection1, Connection7 and Office give 8. toInt() yields 0 for a rest that is not a
    // number, as in ConnectionX, so such names do not count. An empty list gives 1.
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
    // A section of that name is not reported here, since the list entry already shows it. True is
    // left for a name that has no section and still cannot be added.
    return file.load() && !file.hasSection(name) && !file.canAddSection(name);
}

void MainWindow::on_btnAddGroup_clicked()
{
    // Asked before the name, because selecting the new entry fills the form anew.
    if (!settleUnsavedEdits())
        return;
    QString label = QStringLiteral("Введите название нового подключения");
    QString name;
    for (;;) {
        const QString suggestion = connectionPrefix + nextGroupNumber(tunnels.keys());
        bool ok = false;
        name = askGroupName(QStringLiteral("Ввод названия нового подключения"), label, suggestion, &ok);
        if (!ok)
            return;
        // isNameTakenInFile gives false for an unacceptable name, so such a name goes on to the
        // next test and gets the message about its characters.
        if (findEntry(ui->lwGroups, name) || isNameTakenInFile(name))
            label = QStringLiteral("Подключение с таким названием уже существует!\nВведите другое название");
        else if (!isAcceptableGroupName(name))
            label = badNameLabel;
        else
            break;
    }

    // Created before its entry is selected, so that showing the current state finds a tunnel. The
    // file is not changed until the first save.
    createTunnel(name);
    ui->lwGroups->addItem(name);
    // Moves the selection to the new entry at the end of the list, whose settings are empty so
    // far.
    ui->lwGroups->setCurrentRow(ui->lwGroups->count() - 1);
    showTunnelState(tunnels.value(name));
}

void MainWindow::on_lwGroups_doubleClicked(QModelIndex index)
{
    QListWidgetItem* entry = ui->lwGroups->item(index.row());
    if (!index.isValid() || !entry)
        return;
    const QString oldName = index.data(Qt::DisplayRole).toString();
    // Renaming changes the name of the tunnel object and of its section, so it is allowed only
    // while the tunnel is stopped.
    if (isRunning(oldName)) {
        QMessageBox::information(
            this, QStringLiteral("Невозможно изменить имя подключения"),
            QStringLiteral("В настоящее время подключение активно, остановите подключение для изменения настроек"),
            QMessageBox::Ok);
        return;
    }

    // Finds a dot, a comma or white space anywhere in the name: "v1.2" and "my office" are
    // refused, "my_office" passes. The remaining rules are those of isAcceptableGroupName.
    static const QRegularExpression unsupported(QStringLiteral("\\w*[\\.\\s\\,]+\\w*"));
    QString newName = oldName;
    QString label = QStringLiteral("Введите новое название подключения:");
    for (;;) {
        bool ok = false;
        newName = askGroupName(QStringLiteral("Изменение названия подключения"), label, newName, &ok);
        if (ok && (findEntry(ui->lwGroups, newName) || isNameTakenInFile(newName))) {
            // The unchanged name finds its own entry in the list; that is no clash but a rename to
            // nothing new.
            if (newName == oldName)
                return;
            label = QStringLiteral("Подключение с таким названием уже существует!\nВведите другое название:");
            // The next dialog offers the old name again and not the refused one.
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

    // Entry text, tunnel name, map key and formGroup change together before the file is touched,
    // because the later lookups go by name. The key cannot be changed in place, so the tunnel is
    // taken out and inserted again. There is one to take: loadGroups and on_btnAddGroup_clicked
    // create a tunnel for each entry they add.
    entry->setText(newName);
    ProfileTunnel* tunnel = tunnels.take(oldName);
    tunnel->setName(newName);
    tunnels.insert(newName, tunnel);
    if (formGroup == oldName)
        formGroup = newName;

    // The section keeps its place, its comments and the keys the form does not show.
    ProfileFile file(configPath);
    // A profile that was never saved has no section to rename; it gets one under the new name when
    // it is saved.
    if (!configPath.isEmpty() && file.load() && file.hasSection(oldName)) {
        QString error;
        if (!file.renameSection(oldName, newName) || !file.save(&error))
            QMessageBox::warning(this, QStringLiteral("Ошибка сохранения"),
                                 QStringLiteral("Настройки подключения не сохранены:\n") + error, QMessageBox::Ok);
    }
    // Unsaved edits of the renamed profile go with it.
    if (formGroup == newName && formEdited)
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
    const auto answer = QMessageBox::question(this, QStringLiteral("Удаление подключения"),
                                              QStringLiteral("Удалить подключение %1?").arg(name),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;

    // Taken out of the map first, so that nothing can look up the deleted tunnel by its name.
    delete tunnels.take(name);
    removeGroupSettings(name);
    // Without a formGroup the change of selection below has no edits to ask about, and the deleted
    // profile cannot be saved back into the file.
    formGroup.clear();
    formEdited = false;
    const int row = ui->lwGroups->currentRow();
    {
        // The entry goes without its edits being offered for saving.
        const QSignalBlocker quiet(ui->lwGroups);
        // takeItem() only hands the entry over; the caller has to delete it.
        delete ui->lwGroups->takeItem(row);
    }
    // With the signals blocked, the list has already moved to a neighbour unnoticed. Going through
    // -1 makes the next call a real change that is signalled. Deleting row 3 selects row 2,
    // deleting row 0 selects the new row 0.
    ui->lwGroups->setCurrentRow(-1);
    ui->lwGroups->setCurrentRow(row > 0 ? row - 1 : 0);
    // With the last entry gone row 0 does not exist, so the form is emptied directly.
    if (!ui->lwGroups->currentItem())
        clearGroupSettings();
    updateTrayState();
}

void MainWindow::on_btnSave_clicked()
{
    const QString name = currentGroupName();
    // The default log path shown in the empty field depends on the saved profile, so it is worked
    // out again after a save.
    if (!name.isEmpty() && saveGroupSettings(name) && name == formGroup)
        ui->leLogFile->setPlaceholderText(shortPath(logPathFor(name)));
}

void MainWindow::currentGroupChanged(QListWidgetItem* current, QListWidgetItem* previous)
{
    // Asked only while the form still shows the entry being left. On false the selection goes back
    // with the signals blocked, so this handler is not entered again and the form keeps its edits.
    if (previous && previous->text() == formGroup && !settleUnsavedEdits()) {
        const QSignalBlocker quiet(ui->lwGroups);
        ui->lwGroups->setCurrentItem(previous);
        return;
    }
    if (current)
        loadGroupSettings(current->text());
    else
        clearGroupSettings();
}

void MainWindow::on_btnChangeLogFile_clicked()
{
    const QFileInfo current(ui->leLogFile->text());
    // Starts in the folder of the file named in the field if it exists, otherwise in the logs
    // folder of the tunnels' work folder.
    const QString startDir = !ui->leLogFile->text().isEmpty() && current.exists()
                                 ? current.absolutePath()
                                 : tunnelWorkDir() + QStringLiteral("/logs");
    const QString chosen = QFileDialog::getSaveFileName(this, QStringLiteral("Создайте файл для записи лога"),
                                                        startDir,
                                                        QStringLiteral("Файлы лога (*.log);;Все файлы (*)"));
    if (chosen.isEmpty())
        return;
    // Counts as an edit through textChanged, so the new path applies only after a save.
    ui->leLogFile->setText(chosen);
    if (!QFileInfo::exists(chosen)) {
        // Created with the usual permissions: the tunnel writes it and the user reads it.
        QFile file(chosen);
        // Opening for writing would empty an existing log, hence the test above.
        file.open(QIODevice::WriteOnly);
        file.close();
    }
}

void MainWindow::on_btnOpenLogFile_clicked()
{
    const QString name = currentGroupName();
    if (name.isEmpty())
        return;
    // The path comes from the saved profile, not from the field. The window is shown without
    // waiting for it to close, so the panel stays usable and several logs can be open.
    auto* viewer = new LogViewerDialog(logPathFor(name), QStringLiteral("Лог подключения ") + name, this);
    viewer->show();
}
