#ifndef VELTRAK_GUI_QMAINSETTINGS_H
#define VELTRAK_GUI_QMAINSETTINGS_H

#include <QDialog>
#include <QString>

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

// Where the tunnel program and its profile file are, and whether the control
// panel starts at logon. The only writer of the settings store (group "Files":
// "program", "config", "autostart" 0 or 2) and of the logon start. Saved
// values take effect at once: the opener reloads them on saved().
class QMainSettings : public QDialog
{
    Q_OBJECT

public:
    QMainSettings(const QString& storePath, const QString& panelPath, QWidget* parent = nullptr);
    ~QMainSettings() override;

    // The paths in use while the store names none (a first start): shown in the rows the store
    // leaves empty, and written by the next save.
    void showPathsInUse(const QString& programPath, const QString& configPath);

signals:
    // The store was written; its values are to be read again.
    void saved();

private slots:
    void btn_changeProgramPath_click();
    void btn_changeConfigPath_click();
    void btn_save_click();

private:
    // Asks for an existing file, starting in the folder of the one `edit` names.
    void chooseFile(QLineEdit* edit, const QString& caption, const QString& filter);
    void warnSaveFailed(const QString& text);

    QString settingsFilePath; // the settings store, given by the opener
    QString appFilePath;      // the running control panel, started at logon
    QVBoxLayout* mainLayout;
    QHBoxLayout* configRow;  // second row: profile file
    QHBoxLayout* programRow; // first row: tunnel program
    QLabel* configPathLabel;
    QLabel* programPathLabel;
    QToolButton* configPathButton;
    QToolButton* programPathButton;
    QPushButton* saveButton;
    QLineEdit* configPathEdit;
    QLineEdit* programPathEdit;
    QCheckBox* autostartCheckBox;
};

#endif
