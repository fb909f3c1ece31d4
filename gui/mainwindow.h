#pragma once

#include <QHash>
#include <QMainWindow>
#include <QModelIndex>
#include <QPoint>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>

namespace Ui { class MainWindow; }
class QAction;
class QListWidgetItem;
class QMenu;
class QMainSettings;
class MainWindowInspector;

// The control panel: the list of connection profiles and their editor, one tunnel process per
// profile, and the icon in the notification area through which the window is hidden and shown.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

signals:
    // Every notification put on screen through the notification-area icon.
    void trayMessageShown(const QString& title, const QString& text);

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void changeEvent(QEvent* e) override;
    void trayIconActivated(QSystemTrayIcon::ActivationReason reason);
    void trayActionShow();
    void setTrayIconActions();
    void showTrayIcon();
    void showTrayIconMessage();
    void freeMsgIndicator();
    void showAbout();
    void processFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void processError(QProcess::ProcessError error);
    void processStarted();
    void processReadyReadError();
    void processStateChenged(QProcess::ProcessState newState);
    void showMainSettings();
    void showContextMenuForGroupsList(QPoint point);
    void triggeredRenameAction();
    void on_btnSave_clicked();
    void on_btnChangeLogFile_clicked();
    void on_btnAddGroup_clicked();
    void on_btnDeletegroup_clicked();
    void on_btnOpenLogFile_clicked();
    void on_lwGroups_clicked(QModelIndex index);
    void on_lwGroups_doubleClicked(QModelIndex index);
    void on_btnStart_clicked();
    void on_btnStop_clicked();
    void on_btnRestart_clicked();

private:
    friend class MainWindowInspector;

    void loadAppSettings(const QString& path);
    void createGroupsContextMenu();
    void loadGroups(const QString& path);
    void loadGroupSettings(const QString& name);
    void saveGroupSettings(const QString& name);
    void removeGroupSettings(const QString& name);
    void clearGroupSettings();
    QString nextGroupNumber(const QStringList& names) const;
    bool isAcceptableGroupName(const QString& name) const;
    // True when the profile file already uses the name for something other than a connection.
    bool isNameTakenInFile(const QString& name) const;
    QProcess* createProcess(const QString& name);
    bool isRunning(const QString& name) const;
    QListWidgetItem* itemForProcess(const QObject* process) const;
    void stopProcess(QProcess* process);
    void showNotification(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon);

    Ui::MainWindow* ui;
    QString configPath;
    QString programPath;
    QHash<QString, QProcess*> processes;
    QMenu* groupsContextMenu = nullptr;

    QStringList trayMessages;
    bool msgIndicator = false;
    QMenu* trayIconMenu = nullptr;
    QAction* aboutAction = nullptr;
    QAction* showAction = nullptr;
    QAction* settingsAction = nullptr;
    QAction* quitAction = nullptr;
    QSystemTrayIcon* trayIcon = nullptr;
    QMainSettings* mainSettings = nullptr;
};
