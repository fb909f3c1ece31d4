#pragma once

#include <QHash>
#include <QMainWindow>
#include <QModelIndex>
#include <QPoint>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>

namespace Ui { class MainWindow; }
class QAction;
class QListWidgetItem;
class QMenu;
class QMainSettings;
class MainWindowInspector;
class ProfileTunnel;

// The control panel: the list of connection profiles and their editor, one tunnel per profile
// (owned by its ProfileTunnel, which holds the state shown here), and the icon in the
// notification area through which the window is hidden and shown.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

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
    void setTrayIconActions();
    void showTrayIcon();
    void showTrayIconMessage();
    void freeMsgIndicator();
    void showAbout();
    void showMainSettings();
    void reloadAppSettings();
    void showContextMenuForGroupsList(QPoint point);
    void triggeredRenameAction();
    void currentGroupChanged(QListWidgetItem* current, QListWidgetItem* previous);
    void on_btnSave_clicked();
    void on_btnChangeLogFile_clicked();
    void on_btnAddGroup_clicked();
    void on_btnDeletegroup_clicked();
    void on_btnOpenLogFile_clicked();
    void on_lwGroups_doubleClicked(QModelIndex index);
    void on_btnStart_clicked();
    void on_btnStop_clicked();
    void on_btnRestart_clicked();
    void on_btnChooseClientCert_clicked();
    void startAutostartTunnels();

private:
    friend class MainWindowInspector;

    // mainwindow_appsettings.cpp
    void loadAppSettings(const QString& path);

    // mainwindow_profiles.cpp
    void createGroupsContextMenu();
    void createShortcuts();
    void watchFormEdits();
    void loadGroups(const QString& path);
    void loadGroupSettings(const QString& name);
    bool saveGroupSettings(const QString& name);
    void removeGroupSettings(const QString& name);
    void clearGroupSettings();
    // Unsaved edits of the shown profile: saved, dropped, or (false) the user stays.
    bool settleUnsavedEdits();
    void markFormEdited();
    QString askGroupName(const QString& title, const QString& label, const QString& text, bool* ok);
    QString nextGroupNumber(const QStringList& names) const;
    bool isAcceptableGroupName(const QString& name) const;
    // True when the profile file already uses the name for something other than a connection.
    bool isNameTakenInFile(const QString& name) const;
    QString currentGroupName() const;

    // mainwindow_clientcert.cpp: the "Сертификат:" row for formClientCert, and the tray message
    // for a profile whose certificate ends soon (once per profile while the panel runs).
    void showClientCertificate();
    void announceExpiringClientCertificate(const QString& name);

    // mainwindow_processes.cpp
    ProfileTunnel* createTunnel(const QString& name);
    ProfileTunnel* tunnelFor(const QString& name) const;
    bool isRunning(const QString& name) const;
    void startTunnel(const QString& name);
    bool prepareLocalTls(const QString& name, ProfileTunnel* tunnel);
    void showTunnelState(ProfileTunnel* tunnel);
    void showCurrentTunnelState();
    void updateTrayState();
    QString notificationTitle(const ProfileTunnel* tunnel) const;
    QString logPathFor(const QString& name) const;
    void showNotification(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon);
    // Shown in turn, each for its time; a message of a title already waiting replaces that one's text.
    void queueNotification(const QString& title, const QString& text,
                           QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Warning);

    Ui::MainWindow* ui;
    QString configPath;
    QString programPath;
    QHash<QString, ProfileTunnel*> tunnels;
    QMenu* groupsContextMenu = nullptr;
    // The profile the form shows, and whether it holds edits not yet saved.
    QString formGroup;
    bool formEdited = false;
    bool quittingUnattended = false;
    bool loadingForm = false;
    QString formClientCert;
    QSet<QString> expiryAnnounced;

    struct TrayMessage
    {
        QString title;
        QString text;
        QSystemTrayIcon::MessageIcon icon;
    };
    QList<TrayMessage> trayMessages;
    bool msgIndicator = false;
    QMenu* trayIconMenu = nullptr;
    QAction* aboutAction = nullptr;
    QAction* showAction = nullptr;
    QAction* settingsAction = nullptr;
    QAction* quitAction = nullptr;
    QSystemTrayIcon* trayIcon = nullptr;
    QMainSettings* mainSettings = nullptr;
};
