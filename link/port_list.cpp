#include "link/port_list.hpp"

#include <QSerialPortInfo>
#include <QStringList>

#include <algorithm>

namespace serial_link {

namespace {

QString hex4(quint16 id)
{
    return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0'));
}

QString details_of(const PortFacts& port)
{
    QStringList known;
    for (const QString& text : {port.description, port.manufacturer})
        if (!text.isEmpty())
            known.append(text);
    if (port.vendor_id && port.product_id)
        known.append(hex4(*port.vendor_id) + ':' + hex4(*port.product_id));
    if (!port.serial_number.isEmpty())
        known.append(QStringLiteral("serial ") + port.serial_number);
    return known.join(QStringLiteral(", "));
}

// What an operator types: "/dev/ttyUSB0" here, "COM3" on Windows, where the
// system location is "\\.\COM3".
QString name_of(const PortFacts& port)
{
    if (port.system_location.startsWith(QLatin1String("\\\\.\\")))
        return port.port_name;
    return port.system_location;
}

PortFacts facts_of(const QSerialPortInfo& info)
{
    PortFacts facts{info.portName(), info.systemLocation(), info.description(), info.manufacturer(), {}, {},
                    info.serialNumber()};
    if (info.hasVendorIdentifier())
        facts.vendor_id = info.vendorIdentifier();
    if (info.hasProductIdentifier())
        facts.product_id = info.productIdentifier();
    return facts;
}

}  // namespace

std::vector<PortDescription> describe_ports(const std::vector<PortFacts>& found)
{
    const QString dial_in = QStringLiteral("/dev/tty.");
    const QString call_out = QStringLiteral("/dev/cu.");
    auto listed = [&](const QString& name) {
        return std::any_of(found.begin(), found.end(), [&](const PortFacts& port) { return name_of(port) == name; });
    };
    std::vector<PortDescription> ports;
    for (const PortFacts& port : found) {
        const QString name = name_of(port);
        if (name.startsWith(dial_in) && listed(call_out + name.mid(dial_in.size())))
            continue;
        ports.push_back({name, details_of(port)});
    }
    return ports;
}

std::vector<PortDescription> list_ports()
{
    std::vector<PortFacts> found;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        found.push_back(facts_of(info));
    return describe_ports(found);
}

QString port_line(const PortDescription& port)
{
    if (port.details.isEmpty())
        return port.name;
    return port.name + QStringLiteral(" (") + port.details + ')';
}

}  // namespace serial_link
