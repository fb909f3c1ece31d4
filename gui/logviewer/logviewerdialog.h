#pragma once

#include <QDialog>
#include <QString>
#include <QVector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTimer;

// A tunnel's log inside the panel: follows new lines as the tunnel writes them, shows records of a
// chosen level and above, and only the lines holding a searched text.
class LogViewerDialog : public QDialog
{
    Q_OBJECT

public:
    LogViewerDialog(const QString& path, const QString& title, QWidget* parent = nullptr);

    QString path() const { return logPath; }
    // Reads what the tunnel has added since the last look (everything again after a truncation).
    void readNewLines();

private:
    struct Line
    {
        int level; // 0 error … 4 trace, as the tunnel's log-level
        QString text;
    };

    void showLines();
    bool passes(const Line& line) const;

    QString logPath;
    qint64 readOffset = 0;
    QByteArray partialLine;
    int lastLevel = 2;
    QVector<Line> lines;

    QComboBox* levelFilter;
    QLineEdit* searchEdit;
    QCheckBox* followCheck;
    QPlainTextEdit* view;
    QLabel* pathLabel;
    QTimer* followTimer;
};
