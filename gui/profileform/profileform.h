#pragma once

#include <QMap>
#include <QPointer>
#include <QString>
#include <QWidget>

namespace Ui {
class ProfileForm;
}
class ProfileTunnel;
class QCheckBox;
class QLineEdit;
class QSpinBox;

// The editor of one connection profile: its fields as the profile file holds them, and the state
// of its tunnel (the model it shows; it follows the tunnel's renames and state changes).
class ProfileForm : public QWidget
{
    Q_OBJECT

public:
    explicit ProfileForm(QWidget* parent = nullptr);
    ~ProfileForm() override;

    // Shows the profile of `tunnel` as the file at `profilePath` holds it now.
    void showProfile(ProfileTunnel* tunnel, const QString& profilePath);
    // An empty form: no profile chosen.
    void clear();

    ProfileTunnel* tunnel() const;
    // The profile shown, empty when none.
    QString profileName() const;
    // The form holds edits not yet saved.
    bool isEdited() const { return edited; }
    // Writes the form's values into the profile file; a dialog says why when it cannot.
    bool save();
    // Unsaved edits: saved, dropped, or (false) the user stays.
    bool settleUnsavedEdits();
    // Forgets the unsaved edits (they stay unsaved).
    void dropEdits() { edited = false; }
    // Reads the profile from the file again unless the form holds edits (a file changed outside).
    void reloadUnlessEdited();
    // The profile keys the form edits.
    QStringList fieldKeys() const;

signals:
    void startRequested();
    void stopRequested();
    void restartRequested();
    // A save found no profile file: the settings dialog is wanted to choose one.
    void settingsWanted();

private slots:
    void on_btnSave_clicked();
    void on_btnStart_clicked() { emit startRequested(); }
    void on_btnStop_clicked() { emit stopRequested(); }
    void on_btnRestart_clicked() { emit restartRequested(); }
    void on_btnChangeLogFile_clicked();
    void on_btnOpenLogFile_clicked();
    void on_btnChooseClientCert_clicked();
    void on_btnDetails_clicked();
    void on_btnAddRoot_clicked();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watchEdits();
    void markEdited();
    void showTunnelState();
    void showStateLine();
    // The fields bound to a profile key each, by kind: a new key of the table that the panel edits
    // is one entry here and its widget in the form.
    QList<QPair<QString, QLineEdit*>> textFields() const;
    QList<QPair<QString, QSpinBox*>> numberFields() const;
    QList<QPair<QString, QCheckBox*>> checkFields() const;
    // The text of a checked box in the file.
    static QString checkedText(const QString& key);
    // The profile's values as the form writes them, in the order a new section gets them.
    QList<QPair<QString, QString>> formValues() const;
    void showClientCertificate();
    QString logPath() const;

    Ui::ProfileForm* ui;
    QPointer<ProfileTunnel> shownTunnel;
    QString profileFile;
    QString clientCert;
    // The values read from the file: a save writes only what the user changed since.
    QMap<QString, QString> loadedValues;
    bool edited = false;
    bool loading = false;
};
