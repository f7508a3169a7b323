#pragma once

// Small helpers shared by the Qt dialog tests.

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPoint>
#include <QString>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

#include "plugin_loader.h"

// The folder of the built plug-in, where the build puts "Tarvion.ui".
inline QString pluginFolder()
{
    return QFileInfo(QString::fromUtf8(builtPluginPath())).absolutePath();
}

inline QString shippedUi()
{
    return pluginFolder() + QStringLiteral("/Tarvion.ui");
}

// Clicks a radio button or check box on its indicator, where a user clicks:
// the middle of a wide button may lie outside its clickable area.
inline void clickIndicator(QAbstractButton* button)
{
    QStyleOptionButton option;
    option.initFrom(button);
    const QRect indicator = button->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, button);
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, indicator.center());
}

// Runs fn once the next modal dialog is open, and makes sure that dialog
// closes even if fn leaves it open, so that a failing test never hangs.
inline void whenModalOpens(std::function<void(QDialog*)> fn, int timeoutMs = 10000)
{
    auto* poll = new QTimer;
    auto elapsed = std::make_shared<QElapsedTimer>();
    elapsed->start();
    QObject::connect(poll, &QTimer::timeout, [poll, elapsed, fn, timeoutMs]() {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog && elapsed->elapsed() < timeoutMs)
            return;
        poll->stop();
        poll->deleteLater();
        if (!dialog)
            return;
        fn(dialog);
        if (dialog->isVisible())
            dialog->reject();
    });
    poll->start(10);
}
