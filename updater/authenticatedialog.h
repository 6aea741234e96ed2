#pragma once

#include <QDialog>
#include <QString>

namespace Ui {
class AuthenticateDialog;
}

// Asks the user for the user name and password that a download location demands.
class AuthenticateDialog : public QDialog
{
    Q_OBJECT

public:
    explicit AuthenticateDialog(QWidget *parent = nullptr);
    ~AuthenticateDialog() override;

    void setUserName(const QString &userName);
    void setPassword(const QString &password);
    QString userName() const;
    QString password() const;

private:
    Ui::AuthenticateDialog *form;
};
