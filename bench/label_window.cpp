// A second yardstick for start-up: one window showing one line of text, so
// that the cost of bringing up the fonts is seen apart from the panel's own.

#include <QApplication>
#include <QLabel>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QLabel window(QStringLiteral("Enter serial port nr:"));
    window.show();
    return app.exec();
}
