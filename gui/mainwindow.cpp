#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "aboutwidget.h"
#include "appname.h"
#include "appsettingspath.h"
#include "tunnels/profiletunnel.h"
#include "tunnels/tunnelworkdir.h"

#ifdef VELTRAK_HAVE_SETTINGS_DIALOG
#include "settings/qmainsettings.h"
#endif

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QTextStream>
#include <QTimer>

namespace {
// How long a queued notification stays on screen before the next one may replace it.
constexpr int notificationMs = 3000;
}

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    msgIndicator = false;
    mainSettings = nullptr;
    setWindowTitle(appName);

    // The window may sit hidden in the notification area while a dialog is the only visible
    // window; closing that dialog must not end the program. It ends through closeEvent only.
    QApplication::setQuitOnLastWindowClosed(false);

    connect(ui->lwGroups, &QListWidget::currentItemChanged, this, &MainWindow::currentGroupChanged);
    watchFormEdits();

    loadAppSettings(appSettingsFilePath());
    setTrayIconActions();
    showTrayIcon();
    loadGroups(configPath);
    createGroupsContextMenu();
    createShortcuts();
    // After the constructor, so that a tunnel that fails at once is told through a finished window.
    QTimer::singleShot(0, this, &MainWindow::startAutostartTunnels);
}

MainWindow::~MainWindow()
{
    // Tunnels still running end here, in order; their signals must not reach a window being torn down.
    for (ProfileTunnel* tunnel : qAsConst(tunnels)) {
        tunnel->disconnect(this);
        tunnel->stop();
    }
    delete groupsContextMenu;
    delete aboutAction;
    delete showAction;
    delete settingsAction;
    delete quitAction;
    delete trayIconMenu;
    delete trayIcon;
#ifdef VELTRAK_HAVE_SETTINGS_DIALOG
    delete mainSettings;
#endif
    delete ui;
}

void MainWindow::setTrayIconActions()
{
    aboutAction = new QAction(QStringLiteral("О Программе..."), this);
    showAction = new QAction(QStringLiteral("Показать"), this);
    settingsAction = new QAction(QStringLiteral("Настройки"), this);
    quitAction = new QAction(QStringLiteral("Выход"), this);

    connect(settingsAction, &QAction::triggered, this, &MainWindow::showMainSettings);
    connect(showAction, &QAction::triggered, this, &MainWindow::trayActionShow);
    connect(quitAction, &QAction::triggered, this, &QWidget::close);
    connect(aboutAction, &QAction::triggered, this, &MainWindow::showAbout);

    trayIconMenu = new QMenu(this);
    trayIconMenu->addAction(showAction);
    trayIconMenu->addAction(settingsAction);
    trayIconMenu->addAction(aboutAction);
    trayIconMenu->addAction(quitAction);
}

void MainWindow::showTrayIcon()
{
    trayIcon = new QSystemTrayIcon(this);
    trayIcon->setContextMenu(trayIconMenu);
    connect(trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::trayIconActivated);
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
#ifdef VELTRAK_HAVE_SETTINGS_DIALOG
    if (mainSettings && mainSettings->isVisible())
        return;
#endif
    showNormal();
    raise();
    activateWindow();
    setFocus(Qt::OtherFocusReason);
}

void MainWindow::changeEvent(QEvent* e)
{
    QWidget::changeEvent(e);
    // Without a notification area a hidden window could never be brought back.
    if (e->type() == QEvent::WindowStateChange && isMinimized() && QSystemTrayIcon::isSystemTrayAvailable())
        hide();
}

void MainWindow::showNotification(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon)
{
    trayIcon->showMessage(title, text, icon, notificationMs);
    emit trayMessageShown(title, text);
}

void MainWindow::showTrayIconMessage()
{
    if (msgIndicator) {
        QTimer::singleShot(notificationMs, Qt::PreciseTimer, this, &MainWindow::showTrayIconMessage);
        return;
    }
    if (trayMessages.isEmpty())
        return;
    const TrayMessage next = trayMessages.takeFirst();
    showNotification(next.title, next.text, next.icon);
    msgIndicator = true;
    // Precise timers keep the order of equal deadlines: the indicator is freed before a retry runs.
    QTimer::singleShot(notificationMs, Qt::PreciseTimer, this, &MainWindow::freeMsgIndicator);
}

void MainWindow::queueNotification(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon)
{
    // A burst of errors of one tunnel is one balloon with the newest text, not a queue of minutes.
    for (TrayMessage& waiting : trayMessages) {
        if (waiting.title == title && waiting.icon == icon) {
            waiting.text = text;
            return;
        }
    }
    trayMessages.append({title, text, icon});
    showTrayIconMessage();
}

void MainWindow::freeMsgIndicator()
{
    msgIndicator = false;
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
#ifdef VELTRAK_HAVE_SETTINGS_DIALOG
    if (mainSettings) {
        mainSettings->show();
        return;
    }
    mainSettings = new QMainSettings(appSettingsFilePath(), QCoreApplication::applicationFilePath());
    mainSettings->showPathsInUse(programPath, configPath);
    connect(mainSettings, &QMainSettings::saved, this, &MainWindow::reloadAppSettings);
    mainSettings->setModal(true);
    mainSettings->show();
#else
    qWarning() << "settings dialog not built into this program";
#endif
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // A signal that came while a dialog of this close was open has already decided.
    if (quittingUnattended) {
        event->accept();
        return;
    }
    if (!settleUnsavedEdits()) {
        event->ignore();
        return;
    }
    QList<ProfileTunnel*> running;
    for (ProfileTunnel* tunnel : qAsConst(tunnels))
        if (tunnel->isRunning())
            running.append(tunnel);

    if (!running.isEmpty()) {
        const auto answer = QMessageBox::warning(
            this, QStringLiteral("Подтвердите выход"),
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
    QCoreApplication::quit();
}

void MainWindow::endUnattended(const QString& reason)
{
    if (quittingUnattended)
        return;
    quittingUnattended = true;
    if (formEdited && !formGroup.isEmpty()) {
        const QString note = QStringLiteral("%1: изменения подключения %2 не сохранены").arg(reason, formGroup);
        qWarning("%s", qPrintable(note));
        if (ensureTunnelWorkDir()) {
            QFile file(panelErrorLogPath());
            if (file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
                QTextStream out(&file);
                out.setCodec("UTF-8");
                out << QDateTime::currentDateTime().toString(Qt::ISODate) << " [" << formGroup << "] " << note << '\n';
            }
        }
        // Kept as they are in the file: an unattended save could write a half-edited profile.
        formEdited = false;
    }
    for (ProfileTunnel* tunnel : qAsConst(tunnels))
        tunnel->stop();
}
