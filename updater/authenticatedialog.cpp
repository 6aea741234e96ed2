#include "authenticatedialog.h"

#include "ui_authenticatedialog.h"

AuthenticateDialog::AuthenticateDialog(QWidget *parent)
    : QDialog(parent)
    , form(new Ui::AuthenticateDialog)
{
    form->setupUi(this);
}

AuthenticateDialog::~AuthenticateDialog()
{
    delete form;
}

void AuthenticateDialog::setUserName(const QString &userName)
{
    form->userLE->setText(userName);
}

void AuthenticateDialog::setPassword(const QString &password)
{
    form->passwordLE->setText(password);
}

QString AuthenticateDialog::userName() const
{
    return form->userLE->text();
}

QString AuthenticateDialog::password() const
{
    return form->passwordLE->text();
}
