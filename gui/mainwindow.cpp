#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "aboutwidget.h"
#include "appname.h"
#include "appsettingspath.h"

#ifdef VELTRAK_HAVE_SETTINGS_DIALOG
#include "settings/qmainsettings.h"
#endif

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QMenu>
#include <QMessageBox>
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
    setWindowFlags(Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint | Qt::MSWindowsFixedSizeDialogHint);

    // The window may sit hidden in the notification area while a dialog is the only visible
    // window; closing that dialog must not end the program. It ends through closeEvent only.
    QApplication::setQuitOnLastWindowClosed(false);

    loadAppSettings(appSettingsFilePath());
    loadGroups(configPath);
    setTrayIconActions();
    showTrayIcon();
    createGroupsContextMenu();
}

MainWindow::~MainWindow()
{
    // Tunnels still running end here, in order; their signals must not reach a window being torn down.
    for (QProcess* process : findChildren<QProcess*>(QString(), Qt::FindDirectChildrenOnly)) {
        process->disconnect(this);
        if (process->processId() != 0)
            stopProcess(process);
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
    trayIcon->setIcon(QIcon(QStringLiteral(":/img/images/veltrak.png")));
    trayIcon->setContextMenu(trayIconMenu);
    connect(trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::trayIconActivated);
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
    if (trayMessages.size() < 2)
        return;
    const QString title = trayMessages.takeFirst();
    const QString text = trayMessages.takeFirst();
    showNotification(title, text, QSystemTrayIcon::Warning);
    msgIndicator = true;
    // Precise timers keep the order of equal deadlines: the indicator is freed before a retry runs.
    QTimer::singleShot(notificationMs, Qt::PreciseTimer, this, &MainWindow::freeMsgIndicator);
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
    mainSettings->setModal(true);
    mainSettings->show();
#else
    qWarning() << "settings dialog not built into this program";
#endif
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    QList<QProcess*> running;
    for (QProcess* process : qAsConst(processes))
        if (process->processId() != 0)
            running.append(process);

    if (!running.isEmpty()) {
        const auto answer = QMessageBox::warning(
            this, QStringLiteral("Подтвердите выход"),
            QStringLiteral("Остались запущенные подключения, остановите все подключения и выйти?"),
            QMessageBox::Yes | QMessageBox::No);
        if (answer != QMessageBox::Yes) {
            event->ignore();
            return;
        }
        for (QProcess* process : qAsConst(running))
            stopProcess(process);
    }
    event->accept();
    QCoreApplication::quit();
}
