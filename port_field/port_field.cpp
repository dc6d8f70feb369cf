#include "port_field/port_field.hpp"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QShortcut>
#include <QStyle>
#include <QStyleOption>
#include <QToolButton>

namespace port_field {

namespace {

// The ports the system has now, one line each; choosing one writes its name
// into the field and does nothing else.
void show_port_list(QLineEdit& entry, const PortLister& list_ports)
{
    auto* list = new QMenu(&entry);
    list->setObjectName(QStringLiteral("lst_ports"));
    list->setAttribute(Qt::WA_DeleteOnClose);
    const std::vector<serial_link::PortDescription> ports = list_ports();
    if (ports.empty())
        list->addAction(QStringLiteral("No serial ports found"))->setEnabled(false);
    for (const serial_link::PortDescription& port : ports)
        QObject::connect(list->addAction(serial_link::port_line(port)), &QAction::triggered, &entry,
                         [&entry, name = port.name] { entry.setText(name); });
    list->popup(entry.mapToGlobal(QPoint(0, entry.height())));
}

// The style's own drop-down arrow. The style's standard icon would search the
// icon theme on disk at start-up, which costs more than building the whole
// window, and Fusion draws it as a disc.
QIcon down_arrow(const QLineEdit& entry)
{
    const int side = entry.style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, &entry);
    const qreal ratio = entry.devicePixelRatioF();
    QPixmap pixmap(QSize(side, side) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    QStyleOption option;
    option.initFrom(&entry);
    option.rect = QRect(0, 0, side, side);
    option.state |= QStyle::State_Enabled;
    entry.style()->drawPrimitive(QStyle::PE_IndicatorArrowDown, &option, &painter, &entry);
    return QIcon(pixmap);
}

}  // namespace

int add_port_list(QLineEdit& entry, PortLister list_ports)
{
    const int text_only = entry.sizeHint().width();
    QAction* arrow = entry.addAction(down_arrow(entry), QLineEdit::TrailingPosition);
    arrow->setObjectName(QStringLiteral("act_list_ports"));
    arrow->setText(QStringLiteral("Serial ports"));
    arrow->setToolTip(QStringLiteral("Serial ports on this computer (Alt+Down)"));
    // The field draws the arrow as a button of its own, which a screen reader names.
    for (QToolButton* button : entry.findChildren<QToolButton*>(Qt::FindDirectChildrenOnly))
        if (button->defaultAction() == arrow)
            button->setAccessibleName(QStringLiteral("Serial ports on this computer"));
    auto open = [&entry, list_ports = std::move(list_ports)] { show_port_list(entry, list_ports); };
    QObject::connect(arrow, &QAction::triggered, &entry, open);
    QObject::connect(new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Down), &entry, nullptr, nullptr, Qt::WidgetShortcut),
                     &QShortcut::activated, &entry, open);
    return entry.sizeHint().width() - text_only;
}

}  // namespace port_field
