#include "link/serial_link.hpp"
#include "window/main_window.hpp"

#include <QApplication>
#include <QSerialPort>
#include <QWidget>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QSerialPort ser;
    serial_link::configure_port(ser);
    QWidget root;
    panel::build_window(root, ser);
    root.show();
    return app.exec();
}
