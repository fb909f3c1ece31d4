#pragma once

#include <QMessageBox>
#include <QObject>
#include <QQueue>
#include <QString>
#include <QStringList>
#include <QTimer>

// Answers the modal message and input boxes that the window under test opens, in place of a
// person, and records what each one said.
class DialogAnswerer : public QObject
{
    Q_OBJECT

public:
    struct Seen
    {
        QString kind; // "warning", "information", "question", "input"
        QString title;
        QString text;        // box text, or the input dialog's label
        QString initialText; // input dialogs: the text offered
        int spareWidth = 0;  // input dialogs: its width beyond that of its title in its font
    };

    explicit DialogAnswerer(QObject* parent = nullptr);

    // Button clicked on the next message box; without one, No when the box has it, else Ok.
    void queueButton(QMessageBox::StandardButton button);
    // Text entered into the next input dialog and whether it is confirmed; without one, cancel.
    void queueInput(const QString& text, bool confirm = true);

    QList<Seen> seen;
    QStringList titles() const;

private:
    void answer();

    QTimer poll;
    QQueue<QMessageBox::StandardButton> buttons;
    QQueue<QPair<QString, bool>> inputs;
};
