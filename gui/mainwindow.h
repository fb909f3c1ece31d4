#pragma once

#include <QHash>
#include <QMainWindow>
#include <QModelIndex>
#include <QPoint>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>

namespace Ui {
class MainWindow;
}
class QAction;
class QListWidgetItem;
class QMenu;
class QMainSettings;
class NotificationQueue;
class ProfileTunnel;

// The control panel's window: the list of connection profiles beside the profile form, one tunnel
// per profile (a ProfileTunnel, the model the form and the list show), and the icon in the
// notification area through which the window is hidden and shown. It wires these together.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // The tunnel program and the profile file in use.
    QString tunnelProgramPath() const { return programPath; }
    QString profileFilePath() const { return configPath; }
    // The tunnel of a profile, null for a name not in the list.
    ProfileTunnel* tunnelFor(const QString& name) const { return tunnels.value(name); }
    // The settings dialog once it has been opened.
    QMainSettings* settingsDialog() const;

public slots:
    // Brings the window to the front (the tray's "Показать", a second start of the panel).
    void trayActionShow();
    // Readies the panel's end with no one there to answer (a termination signal): the tunnels are
    // stopped as "Выход" stops them, unsaved profile edits stay unsaved and are noted in the error
    // file, no dialog is asked any more. The caller then ends the event loop.
    void endUnattended(const QString& reason);

signals:
    // Every notification put on screen through the notification-area icon.
    void trayMessageShown(const QString& title, const QString& text);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* e) override;

private slots:
    void trayIconActivated(QSystemTrayIcon::ActivationReason reason);
    void showAbout();
    void showMainSettings();
    void reloadAppSettings();
    void showContextMenuForGroupsList(QPoint point);
    void renameCurrentGroup();
    void currentGroupChanged(QListWidgetItem* current, QListWidgetItem* previous);
    void on_btnAddGroup_clicked();
    void on_btnDeletegroup_clicked();
    void on_lwGroups_doubleClicked(QModelIndex index);
    void startCurrentTunnel();
    void stopCurrentTunnel();
    void restartCurrentTunnel();
    void startAutostartTunnels();

private:
    void createTrayIcon();
    void createProfileActions();
    void createMenus();
    void createShortcuts();
    void loadAppSettings(const QString& path);
    void loadGroups(const QString& path);
    void removeGroupSettings(const QString& name);
    QString askGroupName(const QString& title, const QString& label, const QString& text, bool* ok);
    QString nextGroupNumber(const QStringList& names) const;
    // True when the profile file already uses the name for something other than a connection.
    bool isNameTakenInFile(const QString& name) const;
    QString currentGroupName() const;

    ProfileTunnel* createTunnel(const QString& name);
    bool isRunning(const QString& name) const;
    void startTunnel(const QString& name);
    void prepareLocalTls(const QString& name, ProfileTunnel* tunnel);
    void showTunnelState(ProfileTunnel* tunnel);
    void updateTrayState();
    QString notificationTitle(const ProfileTunnel* tunnel) const;
    // The tray message for a profile whose certificate ends soon (once per profile while the panel runs).
    void announceExpiringClientCertificate(const QString& name);

    Ui::MainWindow* ui;
    QString configPath;
    QString programPath;
    QHash<QString, ProfileTunnel*> tunnels;
    QMenu* groupsContextMenu = nullptr;
    QAction* addProfileAction = nullptr;
    QAction* renameProfileAction = nullptr;
    QAction* deleteProfileAction = nullptr;
    QAction* saveProfileAction = nullptr;
    QAction* settingsAction = nullptr;
    QAction* aboutAction = nullptr;
    QAction* quitAction = nullptr;
    bool quittingUnattended = false;
    QSet<QString> expiryAnnounced;

    QSystemTrayIcon* trayIcon = nullptr;
    NotificationQueue* notifications = nullptr;
    QPointer<QMainSettings> mainSettings;
};
