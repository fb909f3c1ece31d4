/*
 * Runs the panel's main window: a list of connections, a form for the chosen one, and a tray icon
 * that sums up their states. The tunnels map, keyed by connection name, ties these together: a
 * list entry's text is looked up in it, and the form is given the tunnel found. Starting saves the
 * form's edits first, because the tunnel reads the profile file and not the form. The tunnels'
 * signals come back through showTunnelState and the notification queue. An ordinary exit goes
 * through closeEvent, which may ask questions, while endUnattended ends everything without asking.
 */
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "aboutwidget.h"
#include "appdefaults.h"
#include "appname.h"
#include "appsettingspath.h"
#include "certificates/certificatesummary.h"
#include "notifications/notificationqueue.h"
#include "profileform/clientcertificatetext.h"
#include "profiles/profilefile.h"
#include "settings/qmainsettings.h"
#include "tunnels/localtlsfiles.h"
#include "tunnels/profiletunnel.h"
#include "tunnels/tunnelworkdir.h"
#include "tunnelstatelook.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSettings>
#include <QShortcut>
#include <QTextStream>
#include <QTimer>

#include <algorithm>

namespace {

const QString connectionPrefix = QStringLiteral("Connection");
const QString badNameLabel = QStringLiteral(
    "Некорректное название подключение!\nСтрока содержит неподдерживаемые символы\nВведите другое название:");

// Names serve as keys here as in the tunnels map. Adding and renaming refuse a name already
// listed, so the first match is the only one. Null when there is none.
QListWidgetItem* findEntry(const QListWidget* list, const QString& name)
{
    const auto found = list->findItems(name, Qt::MatchExactly | Qt::MatchWrap);
    return found.isEmpty() ? nullptr : found.first();
}

} // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    setWindowTitle(appName);

    // The window may sit hidden in the notification area while a dialog is the only visible
    // window; closing that dialog must not end the program. It ends through closeEvent only.
    QApplication::setQuitOnLastWindowClosed(false);

    connect(ui->lwGroups, &QListWidget::currentItemChanged, this, &MainWindow::currentGroupChanged);
    // A file edited outside (by hand, by veltrak-certs) shows when its entry is chosen again.
    connect(ui->lwGroups, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        // The clicked entry is not the form's profile when the user refused to leave unsaved
        // edits, and then nothing is reloaded.
        if (item && item->text() == ui->profileForm->profileName())
            ui->profileForm->reloadUnlessEdited();
    });
    connect(ui->profileForm, &ProfileForm::startRequested, this, &MainWindow::startCurrentTunnel);
    connect(ui->profileForm, &ProfileForm::stopRequested, this, &MainWindow::stopCurrentTunnel);
    connect(ui->profileForm, &ProfileForm::restartRequested, this, &MainWindow::restartCurrentTunnel);
    connect(ui->profileForm, &ProfileForm::settingsWanted, this, &MainWindow::showMainSettings);

    // The order matters. The settings give configPath, which loadGroups reads. Choosing the first
    // entry there may queue a notification, so the tray icon and its queue come before it.
    // createMenus uses actions made by createTrayIcon and createProfileActions.
    loadAppSettings(appSettingsFilePath());
    createTrayIcon();
    loadGroups(configPath);
    createProfileActions();
    createMenus();
    createShortcuts();
    // After the constructor, so that a tunnel that fails at once is told through a finished window.
    QTimer::singleShot(0, this, &MainWindow::startAutostartTunnels);
}

MainWindow::~MainWindow()
{
    // Tunnels still running end here, in order; their signals must not reach a window being torn down.
    for (ProfileTunnel* tunnel : qAsConst(tunnels)) {
        tunnel->disconnect(this);
        tunnel->disconnect(ui->profileForm);
        tunnel->stop();
    }
    // The settings dialog is made without a parent, so nothing else deletes it. When it was never
    // opened the pointer is null, and deleting null does nothing.
    delete mainSettings.data();
    delete ui;
}

QMainSettings* MainWindow::settingsDialog() const
{
    return mainSettings;
}

// --- Window and notification area -------------------------------------------------------------

void MainWindow::createTrayIcon()
{
    auto* showAction = new QAction(QStringLiteral("Показать"), this);
    settingsAction = new QAction(QStringLiteral("Настройки"), this);
    aboutAction = new QAction(QStringLiteral("О Программе..."), this);
    quitAction = new QAction(QStringLiteral("Выход"), this);
    connect(showAction, &QAction::triggered, this, &MainWindow::trayActionShow);
    connect(settingsAction, &QAction::triggered, this, &MainWindow::showMainSettings);
    connect(aboutAction, &QAction::triggered, this, &MainWindow::showAbout);
    // Closes the window and does not quit directly, so that closeEvent can ask about unsaved edits
    // and running tunnels.
    connect(quitAction, &QAction::triggered, this, &QWidget::close);

    auto* menu = new QMenu(this);
    menu->addAction(showAction);
    menu->addAction(settingsAction);
    menu->addAction(aboutAction);
    menu->addAction(quitAction);

    trayIcon = new QSystemTrayIcon(this);
    trayIcon->setContextMenu(menu);
    connect(trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::trayIconActivated);
    notifications = new NotificationQueue(trayIcon, this);
    connect(notifications, &NotificationQueue::shown, this, &MainWindow::trayMessageShown);
    // Gives the tray icon its picture before show(), as QSystemTrayIcon needs an icon to appear.
    updateTrayState();
    trayIcon->show();
}

void MainWindow::trayIconActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::DoubleClick)
        trayActionShow();
}

void MainWindow::trayActionShow()
{
    // The settings dialog is modal, so the main window could not be used while it is open and is
    // not brought in front of it.
    if (mainSettings && mainSettings->isVisible())
        return;
    // Undoes both halves of minimizing to the tray: changeEvent hid the window, and it is still
    // marked as minimized.
    showNormal();
    raise();
    activateWindow();
    setFocus(Qt::OtherFocusReason);
}

// Turns minimizing into hiding, so that only the tray icon remains; trayActionShow is the way
// back.
void MainWindow::changeEvent(QEvent* e)
{
    QWidget::changeEvent(e);
    // Without a notification area a hidden window could never be brought back.
    if (e->type() == QEvent::WindowStateChange && isMinimized() && QSystemTrayIcon::isSystemTrayAvailable())
        hide();
}

void MainWindow::showAbout()
{
    auto* about = new AboutWidget(this);
    about->setWindowTitle(QStringLiteral("О Программе"));
    about->setModal(true);
    about->show();
}

void MainWindow::showMainSettings()
{
    // One dialog is made and then shown again on later calls, so its saved signal is connected
    // only once.
    if (mainSettings) {
        mainSettings->show();
        return;
    }
    mainSettings = new QMainSettings(appSettingsFilePath(), QCoreApplication::applicationFilePath());
    mainSettings->showPathsInUse(programPath, configPath);
    connect(mainSettings, &QMainSettings::saved, this, &MainWindow::reloadAppSettings);
    mainSettings->setModal(true);
    mainSettings->show();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // A signal that came while a dialog of this close was open has already decided.
    if (quittingUnattended) {
        event->accept();
        return;
    }
    if (!ui->profileForm->settleUnsavedEdits()) {
        event->ignore();
        return;
    }
    // Collected before asking, so that one question covers all running tunnels and none is asked
    // when nothing runs.
    QList<ProfileTunnel*> running;
    for (ProfileTunnel* tunnel : qAsConst(tunnels))
        if (tunnel->isRunning())
            running.append(tunnel);

    if (!running.isEmpty()) {
        const auto answer =
            QMessageBox::warning(this, QStringLiteral("Подтвердите выход"),
                                 QStringLiteral("Остались запущенные подключения, остановите все подключения и выйти?"),
                                 QMessageBox::Yes | QMessageBox::No);
        if (answer != QMessageBox::Yes) {
            event->ignore();
            return;
        }
        for (ProfileTunnel* tunnel : qAsConst(running))
            tunnel->stop();
    }
    event->accept();
    // Closing the last window does not end the program, as the constructor turned that off, so the
    // event loop has to be told to stop.
    QCoreApplication::quit();
}

// Ends the panel when nobody may be there to answer: no dialog is opened, unsaved edits are
// dropped with a note in the log, and the tunnels are stopped. The caller quits the application
// afterwards.
void MainWindow::endUnattended(const QString& reason)
{
    if (quittingUnattended)
        return;
    // Set before anything else, so that a second signal returns at once and closeEvent accepts
    // without its questions.
    quittingUnattended = true;
    const QString shown = ui->profileForm->profileName();
    if (ui->profileForm->isEdited() && !shown.isEmpty()) {
        const QString note = QStringLiteral("%1: изменения подключения %2 не сохранены").arg(reason, shown);
        qWarning("%s", qPrintable(note));
        // The note has already gone to qWarning, so a missing work directory costs only the copy
        // in the panel's error log.
        if (ensureTunnelWorkDir()) {
            QFile file(panelErrorLogPath());
            if (file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
                QTextStream out(&file);
                // Without this QTextStream would write in the locale's encoding, and the Russian
                // text might not survive it.
                out.setCodec("UTF-8");
                out << QDateTime::currentDateTime().toString(Qt::ISODate) << " [" << shown << "] " << note << '\n';
            }
        }
        // Kept as they are in the file: an unattended save could write a half-edited profile.
        ui->profileForm->dropEdits();
    }
    for (ProfileTunnel* tunnel : qAsConst(tunnels))
        tunnel->stop();
}

// --- The panel's own settings store -----------------------------------------------------------

void MainWindow::loadAppSettings(const QString& path)
{
    if (!QFileInfo::exists(path)) {
        // A first start: nothing chosen yet, so the installed tunnel and the user's profile file
        // (the one the per-user service reads) are used until the settings dialog writes the store.
        programPath = defaultProgramPath();
        configPath = defaultProfileFilePath();
        if (!ensureProfileFile(configPath))
            qWarning("cannot create the profile file %s", qPrintable(configPath));
        return;
    }

    QSettings store(path, QSettings::IniFormat);
    configPath = QDir::toNativeSeparators(store.value(QStringLiteral("Files/config")).toString());
    programPath = QDir::toNativeSeparators(store.value(QStringLiteral("Files/program")).toString());

    // A warning only: the paths stay as stored. loadGroups and startCurrentTunnel look for their
    // file again when they need it.
    if (!QFileInfo::exists(configPath) || !QFileInfo::exists(programPath))
        QMessageBox::warning(this, QStringLiteral("Не найдены файлы"),
                             QStringLiteral("Не удалось найти конфигурационный файл программы Veltrak, "
                                            "либо файл программы veltrak."),
                             QMessageBox::Ok);
}

void MainWindow::reloadAppSettings()
{
    // Unsaved edits belong to the file shown so far: offered for saving there first.
    ui->profileForm->settleUnsavedEdits();
    // Read before the list is filled, since this is what sets the configPath handed to loadGroups.
    loadAppSettings(appSettingsFilePath());
    loadGroups(configPath);
}

// --- The connection list: one entry per section of the tunnel's profile file ------------------

void MainWindow::createProfileActions()
{
    addProfileAction = new QAction(QStringLiteral("Добавить…"), this);
    addProfileAction->setShortcut(QKeySequence::New);
    connect(addProfileAction, &QAction::triggered, this, &MainWindow::on_btnAddGroup_clicked);
    renameProfileAction = new QAction(QStringLiteral("Переименовать"), this);
    renameProfileAction->setShortcut(Qt::Key_F2);
    connect(renameProfileAction, &QAction::triggered, this, &MainWindow::renameCurrentGroup);
    deleteProfileAction = new QAction(QStringLiteral("Удалить"), this);
    // Delete in a field deletes text: the list's own key only.
    deleteProfileAction->setShortcut(QKeySequence::Delete);
    deleteProfileAction->setShortcutContext(Qt::WidgetShortcut);
    // A shortcut limited to its widget works only on widgets that own the action, so the list gets
    // it here. It is left out of the window's actions added below.
    ui->lwGroups->addAction(deleteProfileAction);
    connect(deleteProfileAction, &QAction::triggered, this, &MainWindow::on_btnDeletegroup_clicked);
    saveProfileAction = new QAction(QStringLiteral("Сохранить"), this);
    saveProfileAction->setShortcut(QKeySequence::Save);
    connect(saveProfileAction, &QAction::triggered, ui->profileForm, &ProfileForm::save);
    addActions({addProfileAction, renameProfileAction, saveProfileAction});

    ui->lwGroups->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ui->lwGroups, &QWidget::customContextMenuRequested, this, &MainWindow::showContextMenuForGroupsList);
    groupsContextMenu = new QMenu(QStringLiteral("Context menu"), this);
    groupsContextMenu->addAction(renameProfileAction);
    groupsContextMenu->addAction(deleteProfileAction);
}

void MainWindow::createMenus()
{
    // A desktop without a notification area still reaches the settings and the about window.
    QMenu* profiles = menuBar()->addMenu(QStringLiteral("Подключение"));
    profiles->addAction(addProfileAction);
    profiles->addAction(renameProfileAction);
    profiles->addAction(deleteProfileAction);
    profiles->addSeparator();
    profiles->addAction(saveProfileAction);
    QMenu* program = menuBar()->addMenu(QStringLiteral("Программа"));
    program->addAction(settingsAction);
    program->addAction(aboutAction);
    program->addSeparator();
    program->addAction(quitAction);
}

// Uses the double-click handler for F2 and the menus. With nothing chosen the index is invalid,
// which that handler checks.
void MainWindow::renameCurrentGroup()
{
    on_lwGroups_doubleClicked(ui->lwGroups->currentIndex());
}

void MainWindow::showContextMenuForGroupsList(QPoint point)
{
    groupsContextMenu->exec(ui->lwGroups->mapToGlobal(point));
}

// Empty when nothing is chosen. A connection cannot have an empty name, so the empty string is
// free to mean "none".
QString MainWindow::currentGroupName() const
{
    const QListWidgetItem* current = ui->lwGroups->currentItem();
    return current ? current->text() : QString();
}

// Return on the main keyboard and Enter on the keypad are two different keys to Qt, hence two
// shortcuts.
void MainWindow::createShortcuts()
{
    // Enter saves from anywhere in the window; the list's own Enter is the same wish.
    for (const QKeySequence& key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)})
        connect(new QShortcut(key, this), &QShortcut::activated, ui->profileForm, &ProfileForm::save);
}

// Asks for a name once, without judging it; the callers repeat the question until the name will
// do. ok is false on cancel, and the returned string is then null.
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
    return *ok ? dialog.textValue() : QString();
}

void MainWindow::loadGroups(const QString& path)
{
    // A missing file leaves the list and the form as they were, since they are cleared only after
    // this check.
    if (!QFileInfo::exists(path)) {
        QMessageBox::warning(this, QStringLiteral("Ошибка открытия файла"),
                             QStringLiteral("Не найден файл настроек veltrak:\n") + path, QMessageBox::Ok);
        return;
    }
    // Must come before tunnels are deleted further down: the form holds the tunnel it shows.
    ui->profileForm->clear();
    ui->lwGroups->clear();

    ProfileFile file(path);
    QString error;
    if (!file.load(&error)) {
        // The tunnel cannot read this file either; say why instead of showing an empty list.
        QMessageBox::warning(this, QStringLiteral("Ошибка открытия файла"),
                             QStringLiteral("Не удалось прочитать файл настроек veltrak:\n") + error, QMessageBox::Ok);
        return;
    }
    QStringList names = file.sections();
    // Tunnels kept although the file lacks them are appended after this sort and so stand at the
    // end of the list.
    std::sort(names.begin(), names.end());
    // A tunnel that still runs keeps its entry even when the new file lacks its profile.
    for (ProfileTunnel* tunnel : tunnels.values()) {
        if (names.contains(tunnel->name()))
            continue;
        // The loop walks the list made by values(), a copy, so taking an entry out of the map here
        // does not disturb it.
        if (tunnel->isRunning())
            names.append(tunnel->name());
        else
            delete tunnels.take(tunnel->name());
    }
    for (const QString& name : qAsConst(names)) {
        // A tunnel already in the map is used again, so one that is running keeps its process, its
        // state and its connections across a reload.
        if (!tunnels.contains(name))
            createTunnel(name);
        ui->lwGroups->addItem(name);
        // Comes after addItem, because showTunnelState finds the entry by name to give it its icon
        // and colour.
        showTunnelState(tunnels.value(name));
    }
    // Choosing the first row emits currentItemChanged, and currentGroupChanged then fills the
    // form.
    if (!names.isEmpty())
        ui->lwGroups->setCurrentRow(0);
    updateTrayState();
}

void MainWindow::currentGroupChanged(QListWidgetItem* current, QListWidgetItem* previous)
{
    // Edits are settled only if the form really shows the entry being left. After the form has
    // been cleared, as when a profile is deleted, there is nothing to ask.
    if (previous && previous->text() == ui->profileForm->profileName() && !ui->profileForm->settleUnsavedEdits()) {
        // Going back to the old entry is itself a change of the current item. Without the blocker
        // this slot would run again and repeat the question.
        const QSignalBlocker quiet(ui->lwGroups);
        ui->lwGroups->setCurrentItem(previous);
        return;
    }
    ProfileTunnel* tunnel = current ? tunnels.value(current->text()) : nullptr;
    if (!tunnel) {
        ui->profileForm->clear();
        return;
    }
    // The profile is read from the file in use, so the form shows what a tunnel started now would
    // get.
    ui->profileForm->showProfile(tunnel, configPath);
    announceExpiringClientCertificate(tunnel->name());
}

void MainWindow::removeGroupSettings(const QString& name)
{
    if (configPath.isEmpty())
        return;
    ProfileFile file(configPath);
    QString error;
    if (!file.load(&error))
        return;
    // An entry that was added but not saved has no section, so there is nothing to remove and the
    // file is not rewritten.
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
    // Connection1, Connection7 and ConnectionOld give 8: toInt() turns "Old" into 0, and names
    // with another beginning are passed over. With no such name the result is 1.
    for (const QString& name : names)
        if (name.startsWith(connectionPrefix))
            largest = std::max(largest, name.mid(connectionPrefix.size()).toInt());
    return QString::number(largest + 1);
}

// An unacceptable name gives false here, so that the callers go on to their own check and show the
// message about bad characters and not the one about a name in use. A file that cannot be read
// gives false as well.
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
    if (!ui->profileForm->settleUnsavedEdits())
        return;
    QString label = QStringLiteral("Введите название нового подключения");
    QString name;
    for (;;) {
        // Worked out from the tunnels map and not from the file, so connections added but not yet
        // saved count too.
        const QString suggestion = connectionPrefix + nextGroupNumber(tunnels.keys());
        bool ok = false;
        name = askGroupName(QStringLiteral("Ввод названия нового подключения"), label, suggestion, &ok);
        if (!ok)
            return;
        if (findEntry(ui->lwGroups, name) || isNameTakenInFile(name))
            label = QStringLiteral("Подключение с таким названием уже существует!\nВведите другое название");
        // A name is a section of the tunnel's profile file and its "-s" argument: the tunnel must
        // be able to select it (no ".", not empty, nothing the INI reader would change).
        else if (!ProfileFile::isAcceptableSectionName(name))
            label = badNameLabel;
        else
            break;
    }

    // The tunnel has to be in the map before the new row is chosen: currentGroupChanged looks it
    // up there and would clear the form if it found none.
    createTunnel(name);
    ui->lwGroups->addItem(name);
    ui->lwGroups->setCurrentRow(ui->lwGroups->count() - 1);
    showTunnelState(tunnels.value(name));
}

void MainWindow::on_lwGroups_doubleClicked(QModelIndex index)
{
    QListWidgetItem* entry = ui->lwGroups->item(index.row());
    if (!index.isValid() || !entry)
        return;
    const QString oldName = index.data(Qt::DisplayRole).toString();
    // A running tunnel was started under its old name, and a rename would part the process from
    // its section.
    if (isRunning(oldName)) {
        QMessageBox::information(
            this, QStringLiteral("Невозможно изменить имя подключения"),
            QStringLiteral("В настоящее время подключение активно, остановите подключение для изменения настроек"),
            QMessageBox::Ok);
        return;
    }

    QString newName = oldName;
    QString label = QStringLiteral("Введите новое название подключения:");
    for (;;) {
        bool ok = false;
        newName = askGroupName(QStringLiteral("Изменение названия подключения"), label, newName, &ok);
        if (ok && (findEntry(ui->lwGroups, newName) || isNameTakenInFile(newName))) {
            // An unchanged name is found as the entry's own and so lands in this branch. It ends
            // the renaming quietly and is not reported as taken.
            if (newName == oldName)
                return;
            label = QStringLiteral("Подключение с таким названием уже существует!\nВведите другое название:");
            // The refused text is thrown away, and the dialog opens again with the old name.
            newName = oldName;
            continue;
        }
        // The same rule as for a new connection.
        if (ok && !ProfileFile::isAcceptableSectionName(newName)) {
            label = badNameLabel;
            newName = oldName;
            continue;
        }
        if (!ok)
            return;
        break;
    }

    // The form shows the tunnel, so it follows the new name.
    entry->setText(newName);
    // The map is keyed by name, so the tunnel is taken out under the old one and put back under
    // the new. The object stays the same, which keeps its signal connections and the form's link
    // to it.
    ProfileTunnel* tunnel = tunnels.take(oldName);
    tunnel->setName(newName);
    tunnels.insert(newName, tunnel);

    // The section keeps its place, its comments and the keys the form does not show.
    ProfileFile file(configPath);
    // A connection that has no section yet is renamed in the list and the map only.
    if (!configPath.isEmpty() && file.load() && file.hasSection(oldName)) {
        QString error;
        if (!file.renameSection(oldName, newName) || !file.save(&error))
            QMessageBox::warning(this, QStringLiteral("Ошибка сохранения"),
                                 QStringLiteral("Настройки подключения не сохранены:\n") + error, QMessageBox::Ok);
    }
    // Unsaved edits of the renamed profile go with it.
    if (ui->profileForm->tunnel() == tunnel && ui->profileForm->isEdited())
        ui->profileForm->save();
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
    // "No" is the default button, so pressing Enter by reflex deletes nothing.
    const auto answer = QMessageBox::question(this, QStringLiteral("Удаление подключения"),
                                              QStringLiteral("Удалить подключение %1?").arg(name),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;

    // Cleared before the tunnel is deleted, because the form holds it. This also drops unsaved
    // edits, which would have no profile to go to.
    ui->profileForm->clear();
    delete tunnels.take(name);
    removeGroupSettings(name);
    const int row = ui->lwGroups->currentRow();
    {
        // The entry goes without its edits being offered for saving.
        const QSignalBlocker quiet(ui->lwGroups);
        // takeItem hands the entry over to the caller, who has to delete it.
        delete ui->lwGroups->takeItem(row);
    }
    // With signals blocked, removing the entry has moved the choice to a neighbour unnoticed.
    // Going through -1 makes the next line a real change, so currentGroupChanged fills the form.
    // Deleting row 2 chooses row 1; deleting row 0 chooses the new row 0.
    ui->lwGroups->setCurrentRow(-1);
    ui->lwGroups->setCurrentRow(row > 0 ? row - 1 : 0);
    if (!ui->lwGroups->currentItem())
        ui->profileForm->clear();
    updateTrayState();
}

// --- Tunnels: one per profile, and the state each tells ---------------------------------------

ProfileTunnel* MainWindow::createTunnel(const QString& name)
{
    // The window is the parent, so tunnels left in the map are deleted with it. The lambdas below
    // catch the pointer and not the name, and therefore still fit after a rename.
    auto* tunnel = new ProfileTunnel(name, this);
    tunnels.insert(name, tunnel);
    connect(tunnel, &ProfileTunnel::stateChanged, this, [this, tunnel] { showTunnelState(tunnel); });
    connect(tunnel, &ProfileTunnel::errorReported, this,
            [this, tunnel](const QString& text) { notifications->enqueue(notificationTitle(tunnel), text); });
    connect(tunnel, &ProfileTunnel::startedRunning, this, [this, tunnel] {
        notifications->enqueue(notificationTitle(tunnel),
                               QStringLiteral("Подключение ") + tunnel->name() + QStringLiteral(" было запущено"),
                               QSystemTrayIcon::Information);
    });
    connect(tunnel, &ProfileTunnel::stopped, this, [this, tunnel] {
        // The signal also comes when the state is something other than Stopped, such as Error.
        // "Was stopped" would then be the wrong message, and errors have their own signal above.
        if (tunnel->state() == ProfileTunnel::State::Stopped)
            notifications->enqueue(notificationTitle(tunnel),
                                   QStringLiteral("Подключение ") + tunnel->name() +
                                       QStringLiteral(" было остановлено"),
                                   QSystemTrayIcon::Information);
    });
    return tunnel;
}

bool MainWindow::isRunning(const QString& name) const
{
    const ProfileTunnel* tunnel = tunnels.value(name);
    return tunnel && tunnel->isRunning();
}

// For a connection Work and a server host:443 the title is "Work (host:443)". The server is known
// once startTunnel has set it; until then the name stands alone.
QString MainWindow::notificationTitle(const ProfileTunnel* tunnel) const
{
    const QString server = tunnel->server();
    return server.isEmpty() ? tunnel->name() : tunnel->name() + QStringLiteral(" (") + server + QLatin1Char(')');
}

// Makes the default certificate files for local TLS clients when the profile names none. Nothing
// here stops the start: each early return leaves the tunnel to run with what there is.
void MainWindow::prepareLocalTls(const QString& name, ProfileTunnel* tunnel)
{
    ProfileFile file(configPath);
    if (!file.load())
        return; // the tunnel tells what is wrong with the file
    // One of the three keys is enough to leave the defaults alone, so files of the user's choice
    // are not mixed with generated ones.
    for (const char* key : {"cert-filename", "key-filename", "dh-filename"})
        if (!file.value(name, QLatin1String(key)).isEmpty())
            return; // the profile chose its own files

    const LocalTlsFiles defaults = defaultLocalTlsFiles(tunnelWorkDir());
    QString error;
    const QStringList made = createMissingLocalTlsFiles(defaults, &error);
    if (!error.isEmpty()) {
        notifications->enqueue(notificationTitle(tunnel), error);
        return; // plain local clients are still served
    }
    // Told only when the certificate itself was made in this call, since that is the file the
    // client program has to trust. Later starts find it in place and stay silent.
    if (made.contains(defaults.cert))
        notifications->enqueue(notificationTitle(tunnel),
                               QStringLiteral("Создан сертификат для локальных TLS-клиентов: ") +
                                   QDir::toNativeSeparators(defaults.cert) +
                                   QStringLiteral(". Добавьте его в доверенные в программе-клиенте."),
                               QSystemTrayIcon::Information);
}

// Warns once per name while the panel runs, whether the profile is looked at or started. A name is
// remembered only after a warning was due, so a certificate that is still good is checked again
// next time.
void MainWindow::announceExpiringClientCertificate(const QString& name)
{
    if (name.isEmpty() || expiryAnnounced.contains(name))
        return;
    ProfileFile file(configPath);
    if (!file.load())
        return;
    bool warning = false;
    const QString text =
        clientCertificateValidityText(describeClientCert(file.value(name, QStringLiteral("client-cert"))), &warning);
    if (!warning)
        return;
    expiryAnnounced.insert(name);
    // Host and port are read from the file here, because the tunnel learns its server only when it
    // is started and this may run as soon as its entry is chosen.
    const QString host = file.value(name, QStringLiteral("remote-host"));
    const QString title = host.isEmpty() ? name
                                         : name + QStringLiteral(" (") + host + QLatin1Char(':') +
                                               file.value(name, QStringLiteral("remote-port")) + QLatin1Char(')');
    notifications->enqueue(title, text);
}

void MainWindow::startTunnel(const QString& name)
{
    ProfileTunnel* tunnel = tunnelFor(name);
    if (!tunnel || tunnel->isRunning())
        return;
    QString error;
    // The work directory comes first: the local TLS files made below are placed in it, and the
    // tunnel is started with it.
    if (!ensureTunnelWorkDir(&error)) {
        QMessageBox::warning(this, QStringLiteral("Невозможно запустить процесс"), error, QMessageBox::Ok);
        return;
    }
    // The server is set before the start, so that notifications sent from then on carry it in
    // their title. A file that cannot be read does not end the start, as the tunnel reports that
    // itself.
    ProfileFile file(configPath);
    if (file.load())
        tunnel->setServer(file.value(name, QStringLiteral("remote-host")) + QLatin1Char(':') +
                          file.value(name, QStringLiteral("remote-port")));
    prepareLocalTls(name, tunnel);
    announceExpiringClientCertificate(name);
    tunnel->start(programPath, configPath, tunnelWorkDir(), panelErrorLogPath());
}

void MainWindow::startCurrentTunnel()
{
    if (!QFileInfo::exists(programPath)) {
        QMessageBox::warning(this, QStringLiteral("Невозможно запустить процесс"),
                             QStringLiteral("Не найден файл программы.\nВозможно, не указан путь к файлу veltrak"),
                             QMessageBox::Ok);
        return;
    }
    const QString name = currentGroupName();
    if (name.isEmpty())
        return;
    // The tunnel reads the file: what the form shows is what it is to run with.
    if (ui->profileForm->isEdited() && !ui->profileForm->save())
        return;
    startTunnel(name);
}

void MainWindow::stopCurrentTunnel()
{
    if (ProfileTunnel* tunnel = tunnelFor(currentGroupName()))
        tunnel->stop();
}

// startTunnel does nothing for a tunnel that is still running, so the restart relies on stop()
// having ended it by the time it returns. The start takes in the form's unsaved edits.
void MainWindow::restartCurrentTunnel()
{
    stopCurrentTunnel();
    startCurrentTunnel();
}

// Starts the profiles whose panel-autostart is exactly "1"; another value, or none, leaves them
// stopped. If the program or the profile file is not there, it returns without a message of its
// own.
void MainWindow::startAutostartTunnels()
{
    if (!QFileInfo::exists(programPath))
        return;
    ProfileFile file(configPath);
    if (!file.load())
        return;
    for (const QString& name : file.sections())
        if (tunnels.contains(name) && file.value(name, QStringLiteral("panel-autostart")) == QLatin1String("1"))
            startTunnel(name);
}

// Paints one entry from its tunnel's state. A tunnel not yet in the list has no entry to paint,
// but the tray is brought up to date all the same.
void MainWindow::showTunnelState(ProfileTunnel* tunnel)
{
    if (QListWidgetItem* item = findEntry(ui->lwGroups, tunnel->name())) {
        item->setIcon(tunnelStateIcon(tunnel->state()));
        // An empty brush gives a stopped entry back the list's normal background.
        item->setBackground(
            tunnel->state() == ProfileTunnel::State::Stopped ? QBrush() : QBrush(tunnelStateColor(tunnel->state())));
        item->setToolTip(tunnel->stateText());
    }
    updateTrayState();
}

void MainWindow::updateTrayState()
{
    if (!trayIcon)
        return;
    bool anyError = false;
    QStringList lines{appName};
    for (const ProfileTunnel* tunnel : qAsConst(tunnels)) {
        anyError = anyError || tunnel->state() == ProfileTunnel::State::Error;
        // A failed tunnel is listed although it no longer runs, so that the tooltip explains the
        // error icon.
        if (tunnel->isRunning() || tunnel->state() == ProfileTunnel::State::Error)
            lines << tunnel->name() + QStringLiteral(": ") + tunnel->stateText();
    }
    // Only the program's name is there, so no tunnel runs or has failed.
    if (lines.size() == 1)
        lines << QStringLiteral("Нет запущенных подключений");
    trayIcon->setToolTip(lines.join(QLatin1Char('\n')));
    // The property remembers which of the two icons is set, so the icon is replaced only when the
    // error state changes and not at each tunnel signal. On the first call the property is unset
    // and reads as false, hence the separate test for a missing icon.
    const bool shownError = trayIcon->property("error").toBool();
    if (trayIcon->icon().isNull() || shownError != anyError) {
        trayIcon->setIcon(trayIconFor(anyError));
        trayIcon->setProperty("error", anyError);
    }
}
