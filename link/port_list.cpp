#include "link/port_list.hpp"

#include <QSerialPortInfo>
#include <QStringList>

namespace serial_link {

namespace {

QString hex4(quint16 id)
{
    return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0'));
}

QString details_of(const QSerialPortInfo& info)
{
    QStringList known;
    for (const QString& text : {info.description(), info.manufacturer()})
        if (!text.isEmpty())
            known.append(text);
    if (info.hasVendorIdentifier() && info.hasProductIdentifier())
        known.append(hex4(info.vendorIdentifier()) + ':' + hex4(info.productIdentifier()));
    if (!info.serialNumber().isEmpty())
        known.append(QStringLiteral("serial ") + info.serialNumber());
    return known.join(QStringLiteral(", "));
}

// What an operator types: "/dev/ttyUSB0" here, "COM3" on Windows, where the
// system location is "\\.\COM3".
QString name_of(const QSerialPortInfo& info)
{
#ifdef Q_OS_WIN
    return info.portName();
#else
    return info.systemLocation();
#endif
}

}  // namespace

std::vector<PortDescription> list_ports()
{
    std::vector<PortDescription> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        ports.push_back({name_of(info), details_of(info)});
    return ports;
}

QString port_line(const PortDescription& port)
{
    if (port.details.isEmpty())
        return port.name;
    return port.name + QStringLiteral(" (") + port.details + ')';
}

}  // namespace serial_link
