/*
 * Polls every 5 ms for the active modal widget and answers it. A modal box runs an event loop of
 * its own, in which the timer still fires, so answers arrive while the code that opened the box is
 * blocked. Each box is recorded in seen before it is closed. Answers are taken in queue order, so
 * they have to be queued before the action that opens the box.
 */
#include "dialoganswerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QInputDialog>

DialogAnswerer::DialogAnswerer(QObject* parent) : QObject(parent)
{
    connect(&poll, &QTimer::timeout, this, &DialogAnswerer::answer);
    poll.start(5);
}

void DialogAnswerer::queueButton(QMessageBox::StandardButton button)
{
    buttons.enqueue(button);
}

void DialogAnswerer::queueInput(const QString& text, bool confirm)
{
    inputs.enqueue({text, confirm});
}

QStringList DialogAnswerer::titles() const
{
    QStringList result;
    for (const Seen& s : seen)
        result << s.title;
    return result;
}

void DialogAnswerer::answer()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        // A box that is active but not yet on screen is left for a later tick, so it uses up no
        // queued answer.
        if (!box->isVisible())
            return;
        QString kind = box->icon() == QMessageBox::Warning       ? QStringLiteral("warning")
                       : box->icon() == QMessageBox::Information ? QStringLiteral("information")
                                                                 : QStringLiteral("question");
        seen.append({kind, box->windowTitle(), box->text(), QString(), 0});
        QMessageBox::StandardButton wanted = buttons.isEmpty() ? QMessageBox::NoButton : buttons.dequeue();
        if (wanted == QMessageBox::NoButton)
            wanted = box->button(QMessageBox::No) ? QMessageBox::No : QMessageBox::Ok;
        QAbstractButton* button = box->button(wanted);
        // A queued button the box does not have falls back to its first button, so the box still
        // closes.
        if (!button)
            button = box->buttons().value(0);
        button->click();
    } else if (auto* input = qobject_cast<QInputDialog*>(modal)) {
        if (!input->isVisible())
            return;
        seen.append({QStringLiteral("input"), input->windowTitle(), input->labelText(), input->textValue(),
                     input->width() - input->fontMetrics().horizontalAdvance(input->windowTitle())});
        if (inputs.isEmpty()) {
            input->reject();
            return;
        }
        const auto [text, confirm] = inputs.dequeue();
        input->setTextValue(text);
        if (confirm)
            input->accept();
        else
            input->reject();
    }
}
