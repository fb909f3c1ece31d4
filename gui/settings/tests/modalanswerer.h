#ifndef VELTRAK_GUI_MODALANSWERER_H
#define VELTRAK_GUI_MODALANSWERER_H

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QQueue>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <functional>

// Answers the modal windows the code under test opens, in the order they were
// expected, so that no test ever waits for a person. A modal window nobody
// expected is recorded and rejected.
class ModalAnswerer : public QObject
{
public:
    struct Message
    {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    };

    struct FileDialog
    {
        QString caption;
        QString directory;
        QStringList nameFilters;
        QFileDialog::FileMode fileMode = QFileDialog::AnyFile;
    };

    ModalAnswerer()
    {
        timer.setInterval(5);
        connect(&timer, &QTimer::timeout, this, &ModalAnswerer::answer);
        timer.start();
    }

    // Clicks `button` in the next message box.
    void expectMessage(QMessageBox::StandardButton button)
    {
        handlers.enqueue([this, button](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (!box)
                return false;
            QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
            if (box->defaultButton())
                defaultButton = box->standardButton(box->defaultButton());
            messages.append(
                Message{box->windowTitle(), box->text(), box->icon(), box->standardButtons(), defaultButton});
            box->button(button)->click();
            return true;
        });
    }

    // Chooses `file` in the next file dialog, or cancels it when `file` is empty.
    void expectFileDialog(const QString& file)
    {
        handlers.enqueue([this, file](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            if (!dialog)
                return false;
            fileDialogs.append(FileDialog{dialog->windowTitle(), dialog->directory().absolutePath(),
                                          dialog->nameFilters(), dialog->fileMode()});
            if (file.isEmpty()) {
                dialog->reject();
            } else {
                dialog->selectFile(file);
                static_cast<QDialog*>(dialog)->accept(); // QFileDialog's own accept() is protected
            }
            return true;
        });
    }

    int pending() const { return handlers.size(); }

    QVector<Message> messages;
    QVector<FileDialog> fileDialogs;
    QStringList unexpected; // titles of modal windows that no expectation matched

private:
    void answer()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal == lastAnswered || !modal->isVisible())
            return;
        lastAnswered = modal;
        if (handlers.isEmpty() || !handlers.dequeue()(modal)) {
            unexpected.append(modal->windowTitle());
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
            else
                modal->close();
        }
    }

    QTimer timer;
    QQueue<std::function<bool(QWidget*)>> handlers;
    QPointer<QWidget> lastAnswered;
};

#endif
