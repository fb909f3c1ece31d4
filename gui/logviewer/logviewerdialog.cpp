/*
 * Shows a tunnel's log and keeps up with it by reading, once a second, the bytes added since the
 * last look. readNewLines cuts them into whole lines, gives each a level and stores it; lines that
 * pass the level and search filters are appended to the view. Changing a filter runs showLines,
 * which rebuilds the view from the stored lines without touching the file.
 */
#include "logviewerdialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int followIntervalMs = 1000;
// Older lines are dropped beyond this; the file keeps them.
constexpr int keptLines = 50000;

// The tunnel writes "[time] (severity)\t: message"; lines without it continue the record before.
int levelOf(const QString& line, int previous)
{
    // The position in this list is the level, 0 for error to 4 for trace, and matches the row of
    // the level filter, so the order of both must stay the same.
    static const QStringList names = {QStringLiteral("(error)"), QStringLiteral("(warning)"), QStringLiteral("(info)"),
                                      QStringLiteral("(debug)"), QStringLiteral("(trace)")};
    if (!line.startsWith(QLatin1Char('[')))
        return previous;
    // In "[t] (warning)\t: x" this finds position 2, and close + 2 = 4 is the opening bracket of
    // the severity, which gives level 1.
    const int close = line.indexOf(QLatin1String("] ("));
    if (close < 0)
        return previous;
    for (int level = 0; level < names.size(); ++level)
        if (line.midRef(close + 2).startsWith(names[level]))
            return level;
    if (line.midRef(close + 2).startsWith(QLatin1String("(fatal)")))
        return 0;
    return previous;
}

} // namespace

LogViewerDialog::LogViewerDialog(const QString& path, const QString& title, QWidget* parent)
    : QDialog(parent), logPath(path)
{
    setWindowTitle(title);
    setAttribute(Qt::WA_DeleteOnClose);
    resize(820, 480);

    levelFilter = new QComboBox(this);
    levelFilter->setObjectName(QStringLiteral("cbLevelFilter"));
    levelFilter->addItems({QStringLiteral("error"), QStringLiteral("warning и выше"), QStringLiteral("info и выше"),
                           QStringLiteral("debug и выше"), QStringLiteral("все (trace)")});
    levelFilter->setCurrentIndex(4);
    searchEdit = new QLineEdit(this);
    searchEdit->setObjectName(QStringLiteral("leSearch"));
    searchEdit->setPlaceholderText(QStringLiteral("Поиск"));
    searchEdit->setClearButtonEnabled(true);
    followCheck = new QCheckBox(QStringLiteral("Следить за новыми строками"), this);
    followCheck->setObjectName(QStringLiteral("cbFollow"));
    followCheck->setChecked(true);

    view = new QPlainTextEdit(this);
    view->setObjectName(QStringLiteral("pteLog"));
    view->setReadOnly(true);
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    view->setFont(QFont(QStringLiteral("Monospace")));
    pathLabel = new QLabel(QDir::toNativeSeparators(path), this);
    pathLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* filters = new QHBoxLayout;
    filters->addWidget(new QLabel(QStringLiteral("Уровень:"), this));
    filters->addWidget(levelFilter);
    filters->addWidget(searchEdit, 1);
    filters->addWidget(followCheck);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(filters);
    layout->addWidget(view, 1);
    layout->addWidget(pathLabel);

    // Connected only after the view exists and the filters have their first values, as showLines
    // writes to the view.
    connect(levelFilter, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &LogViewerDialog::showLines);
    connect(searchEdit, &QLineEdit::textChanged, this, &LogViewerDialog::showLines);
    followTimer = new QTimer(this);
    followTimer->setInterval(followIntervalMs);
    connect(followTimer, &QTimer::timeout, this, &LogViewerDialog::readNewLines);
    // Switching it on reads at once and does not wait out the first interval. The box was ticked
    // before this connection, so the constructor makes the first read itself.
    connect(followCheck, &QCheckBox::toggled, followTimer, [this](bool on) {
        if (on) {
            readNewLines();
            followTimer->start();
        } else {
            followTimer->stop();
        }
    });
    readNewLines();
    followTimer->start();
}

void LogViewerDialog::readNewLines()
{
    QFile file(logPath);
    if (!file.open(QIODevice::ReadOnly)) {
        pathLabel->setText(QDir::toNativeSeparators(logPath) + QStringLiteral(" — файла пока нет"));
        return;
    }
    pathLabel->setText(QDir::toNativeSeparators(logPath));
    if (file.size() < readOffset) {
        // Emptied at the tunnel's start or rotated: what was shown is no longer the file.
        readOffset = 0;
        partialLine.clear();
        lines.clear();
        view->clear();
    }
    file.seek(readOffset);
    const QByteArray added = file.readAll();
    if (added.isEmpty())
        return;
    // The offset also counts an unfinished last line, whose bytes wait in partialLine and are not
    // read again.
    readOffset += added.size();
    partialLine += added;
    const int lastEnd = partialLine.lastIndexOf('\n');
    if (lastEnd < 0)
        return;
    // After "abc\nde" the line "abc" is complete and "de" waits; a later "f\n" makes it "def".
    // Splitting bytes before decoding means that a UTF-8 character cut by a read is whole again
    // when it is decoded.
    const QList<QByteArray> complete = partialLine.left(lastEnd).split('\n');
    partialLine.remove(0, lastEnd + 1);

    QStringList shown;
    for (const QByteArray& raw : complete) {
        const QString text = QString::fromUtf8(raw).remove(QLatin1Char('\r'));
        lastLevel = levelOf(text, lastLevel);
        lines.append({lastLevel, text});
        if (passes(lines.last()))
            shown << text;
    }
    if (lines.size() > keptLines) {
        // With 50010 lines the oldest 10 go. The view holds only filtered lines, so it is rebuilt
        // and not trimmed by the same number.
        lines.remove(0, lines.size() - keptLines);
        showLines();
        return;
    }
    if (shown.isEmpty())
        return;
    QScrollBar* bar = view->verticalScrollBar();
    // Asked before appending, which raises the maximum: a reader who has scrolled up stays there,
    // one at the end follows the log.
    const bool atEnd = bar->value() == bar->maximum();
    view->appendPlainText(shown.join(QLatin1Char('\n')));
    if (atEnd)
        bar->setValue(bar->maximum());
}

bool LogViewerDialog::passes(const Line& line) const
{
    // A lower number is more severe: with "warning и выше", row 1, levels 0 and 1 pass.
    if (line.level > levelFilter->currentIndex())
        return false;
    const QString wanted = searchEdit->text();
    return wanted.isEmpty() || line.text.contains(wanted, Qt::CaseInsensitive);
}

void LogViewerDialog::showLines()
{
    QStringList shown;
    for (const Line& line : qAsConst(lines))
        if (passes(line))
            shown << line.text;
    view->setPlainText(shown.join(QLatin1Char('\n')));
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
}
