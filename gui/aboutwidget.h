#pragma once

#include <QDialog>

namespace Ui { class Dialog; }

// The about window: logo, version, the licence text beside the program and the project links.
class AboutWidget : public QDialog
{
    Q_OBJECT

public:
    explicit AboutWidget(QWidget* parent);
    ~AboutWidget() override;

private:
    Ui::Dialog* ui;
};
