#pragma once

#include <QDialog>
#include <QStringList>

namespace Ui {
class Dialog;
}

// The licence text for the locale from the first of the folders that has it; when none has it, the
// path in the first folder.
QString licenseFilePath(const QStringList& folders, const QString& localeName);

// The about window: logo, version, the licence text and the project links.
class AboutWidget : public QDialog
{
    Q_OBJECT

public:
    explicit AboutWidget(QWidget* parent);
    ~AboutWidget() override;

private:
    Ui::Dialog* ui;
};
